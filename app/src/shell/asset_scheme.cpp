/*
 * Answers requests of the app scheme from the embedded asset table: the still-escaped path is
 * unescaped, looked up, decoded and given a media type by its extension. is_app_url decides which
 * URLs belong to the program's origin.
 */
#include "shell/asset_scheme.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <glib.h>

#include "config/ui_assets.hpp"

namespace pallorin {
namespace {

constexpr std::string_view kFallbackType = "application/octet-stream";
// Searched in order by exact match; keys are lower-case and include the dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
}};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

SchemeAnswer not_found() { return {404, "text/plain; charset=utf-8", "Not found"}; }

}  // namespace

// The extension runs from the last dot, and only counts when that dot follows the last slash; it
// is lower-cased, so "APP.JS" gives ".js", "dir.v2/file" the fallback, and "a.tar.gz" the ".gz"
// fallback.
std::string_view content_type_for(std::string_view key) {
    const auto slash = key.rfind('/');
    const auto dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return kFallbackType;
    const std::string extension = lower_ascii(key.substr(dot));
    for (const auto& [ext, type] : kContentTypes) {
        if (ext == extension) return type;
    }
    return kFallbackType;
}

// A null unescape result becomes 404. The media type follows the decoded key, and a decode failure
// answers 500 with its error text as body.
SchemeAnswer answer_asset_request(std::string_view escaped_path) {
    // The scheme hands the path over still percent-encoded; an escaped NUL is refused.
    char* raw = g_uri_unescape_string(std::string(escaped_path).c_str(), nullptr);
    if (raw == nullptr) return not_found();
    const std::string key(raw);
    g_free(raw);
    const UiAsset* asset = find_ui_asset(key);
    if (asset == nullptr) return not_found();
    auto body = decode_ui_asset(*asset);
    if (!body) return {500, "text/plain; charset=utf-8", body.error()};
    return {200, std::string(content_type_for(key)), std::move(*body)};
}

bool is_app_url(std::string_view url) {
    if (!url.starts_with(kAppOrigin)) return false;
    const auto rest = url.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace pallorin
