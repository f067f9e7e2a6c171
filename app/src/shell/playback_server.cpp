/*
 * Serves recordings to the page over HTTP on the loopback address. start picks a free port and a
 * random token and builds the base URL; each request then goes through handle, which refuses all
 * but GET and HEAD, resolves the path with recording_for_request and answers with the file mapped
 * into memory. recording_for_request holds every check on token, path and file, so the handler
 * maps only what it returns. Token and folder are set by start and read by each request.
 */
#include "shell/playback_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <random>

#include <libsoup/soup.h>

namespace pallorin {
namespace {

namespace fs = std::filesystem;

constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr std::size_t kTokenBytes = 16;
constexpr std::string_view kRecordingExtension = ".wav";
constexpr const char* kRecordingType = "audio/wav";

// 32 hex digits: each of the 16 draws keeps only its low byte, written as two lowercase digits.
std::string random_token() {
    std::random_device source;
    std::string token;
    char hex[3];
    for (std::size_t i = 0; i < kTokenBytes; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(source() & 0xff));
        token += hex;
    }
    return token;
}

// Compares without case, so "a.WAV" passes as well as "a.wav"; a file with no extension gives ""
// and fails.
bool has_recording_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == kRecordingExtension;
}

// True only for a path strictly below folder: with folder /rec, /rec/a.wav gives "a.wav" and
// passes, /rec itself gives "." and /other/a.wav gives "../other/a.wav", both refused, and an
// empty result, where no relative path exists, is refused too.
bool lies_inside(const fs::path& folder, const fs::path& file) {
    const fs::path relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

}  // namespace

std::expected<fs::path, int> recording_for_request(std::string_view escaped_path, std::string_view token,
                                                   const fs::path& recordings_dir) {
    // An empty token, as before start, refuses every request.
    if (token.empty() || !escaped_path.starts_with('/')) return std::unexpected(kNotFound);
    escaped_path.remove_prefix(1);
    // With token "abc", "/abc/%2Frec%2Fa.wav" passes: the token follows the leading slash, a '/'
    // follows the token and at least one character follows that, and the rest unescapes to
    // "/rec/a.wav".
    if (!escaped_path.starts_with(token) || escaped_path.substr(token.size()).size() < 2 ||
        escaped_path[token.size()] != '/') {
        return std::unexpected(kNotFound);
    }
    char* raw = g_uri_unescape_string(std::string(escaped_path.substr(token.size() + 1)).c_str(), nullptr);
    // Null when the escapes can't be decoded.
    if (raw == nullptr) return std::unexpected(kNotFound);
    const fs::path requested(raw);
    g_free(raw);
    if (!requested.is_absolute()) return std::unexpected(kNotFound);

    // Real paths on both sides: a link inside the folder that points elsewhere is refused.
    std::error_code error;
    // canonical fails for a path that doesn't exist, so a missing folder or file answers 404 like
    // any other refusal.
    const fs::path folder = fs::canonical(recordings_dir, error);
    if (error) return std::unexpected(kNotFound);
    const fs::path file = fs::canonical(requested, error);
    if (error) return std::unexpected(kNotFound);
    if (!fs::is_regular_file(file, error) || !has_recording_extension(file) || !lies_inside(folder, file)) {
        return std::unexpected(kNotFound);
    }
    return file;
}

PlaybackServer::~PlaybackServer() {
    if (server_ == nullptr) return;
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

std::expected<void, std::string> PlaybackServer::start(fs::path recordings_dir) {
    recordings_dir_ = std::move(recordings_dir);
    token_ = random_token();
    server_ = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, reinterpret_cast<SoupServerCallback>(&PlaybackServer::handle), this,
                            nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free port; the chosen one is read back from the server's
    // URIs below.
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("Couldn't start recording playback: " + text);
    }
    GSList* uris = soup_server_get_uris(server_);
    const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port <= 0) return std::unexpected(std::string("Couldn't start recording playback: no port."));
    // The token is the URL's first path segment, the shape recording_for_request expects.
    base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/" + token_;
    return {};
}

void PlaybackServer::handle(SoupServer*, void* message_ptr, const char*, void*, void* self_ptr) {
    auto* message = static_cast<SoupServerMessage*>(message_ptr);
    auto* self = static_cast<PlaybackServer*>(self_ptr);
    const char* method = soup_server_message_get_method(message);
    // Any other method gets 405 with an Allow header naming the two accepted.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
        soup_server_message_set_status(message, kMethodNotAllowed, nullptr);
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow", "GET, HEAD");
        return;
    }
    // The URI's path keeps its percent-encoding, so an encoded "/" stays inside the file path.
    const char* path = g_uri_get_path(soup_server_message_get_uri(message));
    auto file = recording_for_request(path != nullptr ? path : "", self->token_, self->recordings_dir_);
    if (!file) {
        soup_server_message_set_status(message, file.error(), nullptr);
        return;
    }
    GError* error = nullptr;
    // Read-only; a failure here, such as a file removed since the check, answers 404 like a
    // refused path.
    GMappedFile* mapped = g_mapped_file_new(file->c_str(), FALSE, &error);
    if (mapped == nullptr) {
        g_clear_error(&error);
        soup_server_message_set_status(message, kNotFound, nullptr);
        return;
    }
    // A mapping, not a copy: recordings run to hundreds of megabytes. libsoup answers Range
    // requests (206, 416) from the whole body by itself.
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    // The bytes hold their own reference to the mapping, so dropping the mapped file here keeps
    // the data alive for the body.
    g_mapped_file_unref(mapped);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_set_content_type(headers, kRecordingType, nullptr);
    soup_message_body_append_bytes(soup_server_message_get_response_body(message), bytes);
    // The body keeps its own reference to the bytes, so this one is released.
    g_bytes_unref(bytes);
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
}

}  // namespace pallorin
