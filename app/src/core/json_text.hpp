#pragma once
// Compact JSON text, byte for byte what nlohmann's dump(-1) writes with the replacing error
// handler (text that is not UTF-8 gets U+FFFD), but fast on long texts: a meeting listing runs
// to hundreds of megabytes, and the library's own writer handles text one byte at a time.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pallorin {

// Appends the compact form of the value.
void append_json(std::string& out, const nlohmann::ordered_json& value);
void append_json(std::string& out, const nlohmann::json& value);
// Receives the text written so far; the writer clears it afterwards.
using JsonFlush = std::function<void(std::string& text)>;
// Like append_json, but whenever the text has grown to `chunk` bytes at the border between two
// members or elements, it is handed to `flush` and cleared: a long listing never has to be
// held whole in memory.
void append_json_chunked(std::string& out, const nlohmann::ordered_json& value, size_t chunk, const JsonFlush& flush);
// Appends one JSON string: quoted, escaped, ill-formed UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

template <class Json>
std::string json_text(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace pallorin
