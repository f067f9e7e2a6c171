#pragma once
// A strict reader for JSON that arrives from outside (protocol lines, stored lists): exactly one
// value, JSON white space (space, tab, "\r", "\n") around it and nothing else, no key repeated in
// any object, well-formed UTF-8 in strings. Callers check the types and widths they expect.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pallorin {

// The value, keys in the order they were written; the error text says what was wrong (for logs
// and tests only; callers answer with their own sentence).
std::expected<nlohmann::ordered_json, std::string> parse_strict_json(std::string_view text);

// Like parse_strict_json, but a repeated key is noted instead of refused, and the later value is
// kept. For readers whose format lets some keys repeat (keys they ignore) but not others.
struct JsonWithRepeats {
    nlohmann::ordered_json value;
    std::vector<std::string> repeated_top_level_keys;  // keys of the outermost object, once each
    bool repeated_nested_key = false;                  // a key repeated in a deeper object
};
std::expected<JsonWithRepeats, std::string> parse_json_noting_repeats(std::string_view text);

// The member of an object with that key, or nullptr when the value is no object or lacks the key.
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& object, std::string_view key);

// A JSON integer (written without fraction or exponent) that fits the width; nothing otherwise.
std::optional<std::uint16_t> json_u16(const nlohmann::ordered_json& value);
std::optional<std::uint32_t> json_u32(const nlohmann::ordered_json& value);
std::optional<std::uint64_t> json_u64(const nlohmann::ordered_json& value);
std::optional<std::int32_t> json_i32(const nlohmann::ordered_json& value);
std::optional<std::int64_t> json_i64(const nlohmann::ordered_json& value);

}  // namespace pallorin
