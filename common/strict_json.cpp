#include "common/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <type_traits>

namespace pallorin {
namespace {

using nlohmann::ordered_json;

// nlohmann skips a byte-order mark at the start of its input; JSON text must not begin with one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// nlohmann also stops reading at a zero byte as if the input ended there, which would let any
// text after it pass; no JSON text holds a raw zero byte.
constexpr char kZeroByte = '\0';

template <typename T>
std::optional<T> json_integer(const ordered_json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0) return std::nullopt;
            if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
        } else {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
        }
        return static_cast<T>(v);
    }
    return std::nullopt;
}

}  // namespace

std::expected<JsonWithRepeats, std::string> parse_json_noting_repeats(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) return std::unexpected(std::string("text begins with a byte-order mark"));
    if (text.find(kZeroByte) != std::string_view::npos) return std::unexpected(std::string("text holds a zero byte"));
    JsonWithRepeats result;
    // One set of seen keys per open object; arrays push nothing.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    auto watch_keys = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
        switch (event) {
        case ordered_json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case ordered_json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case ordered_json::parse_event_t::key: {
            if (open_objects.empty()) break;
            auto key = parsed.get<std::string>();
            if (open_objects.back().contains(key)) {
                if (open_objects.size() > 1) {
                    result.repeated_nested_key = true;
                } else if (std::ranges::find(result.repeated_top_level_keys, key) ==
                           result.repeated_top_level_keys.end()) {
                    result.repeated_top_level_keys.push_back(key);
                }
                break;
            }
            open_objects.back().insert(std::move(key));
            break;
        }
        default:
            break;
        }
        return true;
    };
    result.value = ordered_json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false,
                                       /*ignore_comments=*/false);
    if (result.value.is_discarded()) return std::unexpected(std::string("not one JSON value"));
    return result;
}

std::expected<ordered_json, std::string> parse_strict_json(std::string_view text) {
    auto parsed = parse_json_noting_repeats(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->repeated_top_level_keys.empty() || parsed->repeated_nested_key) {
        return std::unexpected(std::string("a key is repeated"));
    }
    return std::move(parsed->value);
}

const ordered_json* find_member(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

std::optional<std::uint16_t> json_u16(const ordered_json& value) { return json_integer<std::uint16_t>(value); }
std::optional<std::uint32_t> json_u32(const ordered_json& value) { return json_integer<std::uint32_t>(value); }
std::optional<std::uint64_t> json_u64(const ordered_json& value) { return json_integer<std::uint64_t>(value); }
std::optional<std::int32_t> json_i32(const ordered_json& value) { return json_integer<std::int32_t>(value); }
std::optional<std::int64_t> json_i64(const ordered_json& value) { return json_integer<std::int64_t>(value); }

}  // namespace pallorin
