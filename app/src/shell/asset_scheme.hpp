#pragma once
// The program's own URL scheme, pallorin://localhost/…, answered from the embedded asset table.

#include <string>
#include <string_view>

namespace pallorin {

inline constexpr std::string_view kAppOrigin = "pallorin://localhost";
inline constexpr std::string_view kStartUrl = "pallorin://localhost/index.html";

// Scripts and styles only from the program itself; recordings from the loopback playback server.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src http://127.0.0.1:*; "
    "connect-src 'self'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
    "base-uri 'none'; form-action 'none'";

struct SchemeAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The media type of a file by its extension.
std::string_view content_type_for(std::string_view key);

// Answers a request path as the scheme delivers it (still percent-encoded): the decoded asset,
// or 404 for a path that is not a key of the table.
SchemeAnswer answer_asset_request(std::string_view escaped_path);

// True for a URL of the program's own origin (the only place the view may navigate).
bool is_app_url(std::string_view url);

}  // namespace pallorin
