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

// One member of the outermost object of a JSON text: its key, and its value as the raw text it
// was written as, checked only against the JSON grammar. A reader parses (with parse_strict_json)
// just the values it reads, so a member it skips passes whatever its value holds: a number too
// large for any type, an unpaired surrogate escape, an object with a repeated key.
struct RawMember {
    // Unescaped; nothing when the key holds an unpaired surrogate escape, which no UTF-8 text
    // can spell and so matches no name a reader looks for.
    std::optional<std::string> key;
    std::string_view value;
};
// The members in the order written, repeats included. Fails when the text is not exactly one
// object by the JSON grammar (white space around it allowed), with well-formed UTF-8 and no
// byte-order mark.
std::expected<std::vector<RawMember>, std::string> scan_object_members(std::string_view text);

// The member of an object with that key, or nullptr when the value is no object or lacks the key.
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& object, std::string_view key);

// A JSON integer (written without fraction or exponent) that fits the width; nothing otherwise.
std::optional<std::uint16_t> json_u16(const nlohmann::ordered_json& value);
std::optional<std::uint32_t> json_u32(const nlohmann::ordered_json& value);
std::optional<std::uint64_t> json_u64(const nlohmann::ordered_json& value);
std::optional<std::int32_t> json_i32(const nlohmann::ordered_json& value);
std::optional<std::int64_t> json_i64(const nlohmann::ordered_json& value);

}  // namespace pallorin
