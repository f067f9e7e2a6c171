#pragma once
// Compact JSON text, byte for byte what nlohmann's dump(-1) writes with the replacing error
// handler (text that is not UTF-8 gets U+FFFD), but fast on long texts: a meeting listing runs
// to hundreds of megabytes, and the library's own writer handles text one byte at a time.

#include <cstdint>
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
void append_json_integer(std::string& out, int64_t value);
void append_json_integer(std::string& out, uint64_t value);
// The length of the JSON string that `text` starts with, quotes included, when it is written
// exactly as append_json_string writes it (well-formed UTF-8, only the escapes that writer
// makes); 0 for anything else.
size_t written_json_string_length(std::string_view text);

// Receives the first elements of a long JSON array answer as one array text of their own, while
// the rest is still being written; the answer then holds only the elements after them.
using ArrayPieces = std::function<void(std::string&& array)>;

template <class Json>
std::string json_text(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace pallorin
