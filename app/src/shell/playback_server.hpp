#pragma once
// Recording playback for the page: WebKit's media player loads <audio> sources only over http(s),
// blob and file, so recordings are served by a small HTTP server on 127.0.0.1. Every URL starts
// with a random token, and only regular .wav files inside the recordings folder are served.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct _SoupServer SoupServer;

namespace pallorin {

// Resolves the path of a request ("/<token>/<percent-encoded file path>") to the recording it
// names. Fails (with the HTTP status to answer) for a wrong token, a path that is not absolute,
// and anything but a regular .wav file whose real path lies inside `recordings_dir`.
std::expected<std::filesystem::path, int> recording_for_request(std::string_view escaped_path, std::string_view token,
                                                                const std::filesystem::path& recordings_dir);

class PlaybackServer {
public:
    PlaybackServer() = default;
    PlaybackServer(const PlaybackServer&) = delete;
    PlaybackServer& operator=(const PlaybackServer&) = delete;
    ~PlaybackServer();

    // Listens on 127.0.0.1 on a port the system picks. Runs on the main loop's context.
    std::expected<void, std::string> start(std::filesystem::path recordings_dir);

    // "http://127.0.0.1:<port>/<token>": the page appends "/" and the encoded file path.
    const std::string& base_url() const { return base_url_; }

private:
    static void handle(SoupServer* server, void* message, const char* path, void* query, void* self);

    SoupServer* server_ = nullptr;
    std::filesystem::path recordings_dir_;
    std::string token_;
    std::string base_url_;
};

}  // namespace pallorin
