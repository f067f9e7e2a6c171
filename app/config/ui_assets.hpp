#pragma once
// The web front end's built files, embedded in the program as one Brotli stream each and keyed
// by their URL path ("/index.html"). The table itself is generated from ui/dist at build time.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pallorin {

struct UiAsset {
    std::string_view key;                  // URL path, starting with "/"
    std::span<const unsigned char> brotli; // one complete Brotli stream
    std::size_t size = 0;                  // bytes of the file once decoded
};

// Every entry, ordered by key.
std::span<const UiAsset> ui_asset_table();

// The entry whose key is exactly `key`, or nullptr.
const UiAsset* find_ui_asset(std::string_view key);

// Decodes an entry anew on every call; nothing is cached.
std::expected<std::string, std::string> decode_ui_asset(const UiAsset& asset);

// The window icon: 32 × 32 pixels, 8-bit RGBA, rows top to bottom.
inline constexpr int kWindowIconSide = 32;
std::span<const unsigned char> default_window_icon();

}  // namespace pallorin
