/*
 * Two strict readers for JSON that comes from outside. parse_strict_json refuses a byte-order mark
 * or a zero byte before nlohmann parses anything, and uses the parser's callback to keep one set
 * of keys per open object, so a key repeated in any object fails the whole text.
 * scan_object_members checks UTF-8 and then runs GrammarScanner over an outermost object: each
 * member comes back with its unescaped key and the raw text of its value, and callers parse with
 * parse_strict_json only the values they read. json_integer range-checks a parsed integer against
 * a target width for the json_u16 to json_i64 wrappers.
 */
#include "common/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <type_traits>

#include "common/utf8.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

// nlohmann skips a byte-order mark at the start of its input; JSON text must not begin with one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// nlohmann also stops reading at a zero byte as if the input ended there, which would let any
// text after it pass; no JSON text holds a raw zero byte.
constexpr char kZeroByte = '\0';

// Floats fall through to nullopt, so 5.0 is refused even where 5 fits. For example, with T =
// uint16_t an unsigned 65536 exceeds 65535 and gives nothing, while a signed -1 gives nothing for
// any unsigned T.
template <typename T>
std::optional<T> json_integer(const ordered_json& value) {
    // nlohmann also reports unsigned values as integers, so this branch must come first. Otherwise
    // 18446744073709551615 would be read through get<int64_t>, which cannot hold it.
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

// Walks a JSON text by the grammar alone, converting nothing, so any value of any size passes.
// Containers are tracked on an explicit stack: no nesting depth can exhaust the call stack.
class GrammarScanner {
public:
    // The scanner only views the text, so the text must outlive the scanner and every
    // RawMember::value it returns.
    explicit GrammarScanner(std::string_view text) : text_(text) {}

    // The outermost value must be an object. A key holding an unpaired surrogate still yields a
    // member, with an empty key, and repeated keys are all kept in the order written. An empty
    // object gives an empty vector after the same trailing check.
    std::expected<std::vector<RawMember>, std::string> members() {
        skip_white_space();
        if (!take('{')) return fail("not an object");
        std::vector<RawMember> found;
        skip_white_space();
        if (take('}')) return finish(std::move(found));
        while (true) {
            skip_white_space();
            if (peek() != '"') return fail("a key must be a string");
            auto key = key_text();
            if (!key) return std::unexpected(key.error());
            skip_white_space();
            if (!take(':')) return fail("a colon must follow a key");
            skip_white_space();
            // value() stops just past the value's last byte, so the raw text carries no white
            // space on either side.
            const std::size_t value_start = pos_;
            if (auto skipped = value(); !skipped) return std::unexpected(skipped.error());
            found.push_back(RawMember{std::move(*key), text_.substr(value_start, pos_ - value_start)});
            skip_white_space();
            if (take(',')) continue;
            if (take('}')) return finish(std::move(found));
            return fail("a comma or a closing brace must follow a member");
        }
    }

private:
    // Only white space may follow the closing brace, so "{} x" fails with the offset of the x.
    std::expected<std::vector<RawMember>, std::string> finish(std::vector<RawMember> found) {
        skip_white_space();
        if (pos_ != text_.size()) return fail("text after the value");
        return found;
    }

    // One whole value, nested ones included, without recursion.
    std::expected<void, std::string> value() {
        // For example, [1,{"a":2}] pushes ']'. After the 1 a comma returns to this loop. The '{'
        // then pushes '}' and reads the key "a", and after the 2 after_value pops '}' and then
        // ']'. The stack is empty, so the value ends there.
        std::vector<char> open;  // the closing bracket each open container waits for
        while (true) {
            skip_white_space();
            const char c = peek();
            if (c == '{' || c == '[') {
                ++pos_;
                skip_white_space();
                const char close = c == '{' ? '}' : ']';
                // An empty container closes at once. What follows is then judged by the enclosing
                // containers, and an empty stack means the whole value was {} or [].
                if (take(close)) {
                    if (auto next = after_value(open); !next) return next;
                    if (open.empty()) return {};
                    continue;
                }
                open.push_back(close);
                // An object's first value must be preceded by its key and colon, which the next
                // pass of the loop does not read.
                if (close == '}') {
                    if (auto k = member_key(); !k) return k;
                }
                continue;
            }
            if (auto scalar = scalar_value(); !scalar) return scalar;
            if (auto next = after_value(open); !next) return next;
            if (open.empty()) return {};
        }
    }

    // After a value inside containers: closes what ends here, and reads up to the next value.
    std::expected<void, std::string> after_value(std::vector<char>& open) {
        // Closes as many containers as closing brackets follow. With an empty stack, as after a
        // lone scalar, it returns at once. A comma leaves the next value to the caller, so a
        // trailing comma in [1,] reaches scalar_value at ']' and fails. Inside an object the comma
        // must be followed by a key, so {"a":1,} fails in member_key.
        while (!open.empty()) {
            skip_white_space();
            if (take(',')) {
                if (open.back() == '}') return member_key();
                return {};
            }
            if (!take(open.back())) return fail("a comma or a closing bracket must follow a value");
            open.pop_back();
        }
        return {};
    }

    // Keys inside nested values are checked only against the grammar. They are not decoded, so
    // their surrogates and repeats pass.
    std::expected<void, std::string> member_key() {
        skip_white_space();
        if (peek() != '"') return fail("a key must be a string");
        if (auto key = string_text(nullptr); !key) return key;
        skip_white_space();
        if (!take(':')) return fail("a colon must follow a key");
        return {};
    }

    // A literal is matched only by its prefix. In "truex" the stray x is refused later, where a
    // comma, a closing bracket or the end must follow.
    std::expected<void, std::string> scalar_value() {
        const char c = peek();
        if (c == '"') return string_text(nullptr);
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(pos_).starts_with(literal)) {
                pos_ += literal.size();
                return {};
            }
        }
        return fail("not a JSON value");
    }

    // A leading zero ends the integer part. In "01" the '1' is left over and fails the check for
    // what must follow a value. A lone "-" or "1." fails here.
    std::expected<void, std::string> number() {
        take('-');
        if (take('0')) {
            // A leading zero stands alone.
        } else if (!digits()) {
            return fail("a number needs a digit");
        }
        if (take('.') && !digits()) return fail("a fraction needs a digit");
        if (take('e') || take('E')) {
            // Either sign is optional after the exponent mark, and at most one is taken.
            if (!take('+')) take('-');
            if (!digits()) return fail("an exponent needs a digit");
        }
        return {};
    }

    // Reports whether at least one digit was consumed, which each part of a number requires.
    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // A key, unescaped; nothing inside the expected when it holds an unpaired surrogate.
    std::expected<std::optional<std::string>, std::string> key_text() {
        std::string key;
        bool whole = true;
        Decoded decoded{&key, &whole};
        if (auto read = string_text(&decoded); !read) return std::unexpected(read.error());
        if (!whole) return std::optional<std::string>{};
        return std::optional<std::string>(std::move(key));
    }

    struct Decoded {
        std::string* text;
        bool* whole;  // false once an unpaired surrogate was met
    };

    // A string by the grammar; when `out` is given its text is decoded into it.
    std::expected<void, std::string> string_text(Decoded* out) {
        ++pos_;  // the opening quotation mark
        char32_t high = 0;  // a high surrogate waiting for its low half, or 0
        // A high surrogate counts as paired only if the very next escape is a low one. Anything
        // else in between marks the key as not whole.
        auto flush_high = [&] {
            if (high != 0 && out) *out->whole = false;
            high = 0;
        };
        while (true) {
            if (pos_ >= text_.size()) return fail("a string is not closed");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                flush_high();
                return {};
            }
            // Raw bytes below 0x20 must be written as escapes in JSON.
            if (c < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                flush_high();
                if (out) out->text->push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= text_.size()) return fail("a string is not closed");
            const char e = text_[pos_++];
            if (e == 'u') {
                auto unit = hex4();
                if (!unit) return std::unexpected(unit.error());
                // Joins the pair into one code point. For example, D83D followed by DE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (*unit >= 0xDC00 && *unit <= 0xDFFF && high != 0) {
                    if (out) append_utf8(*out->text, 0x10000 + ((high - 0xD800) << 10) + (*unit - 0xDC00));
                    high = 0;
                    continue;
                }
                flush_high();
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    high = *unit;
                } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
                    // A low surrogate with no high half before it cannot be spelled in UTF-8.
                    if (out) *out->whole = false;
                } else if (out) {
                    append_utf8(*out->text, *unit);
                }
                continue;
            }
            flush_high();
            char plain = 0;
            switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            default: return fail("an unknown escape in a string");
            }
            if (out) out->text->push_back(plain);
        }
    }

    // Accepts either letter case and accumulates most significant digit first, so "00e9" gives
    // 0xE9.
    std::expected<char32_t, std::string> hex4() {
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= text_.size()) return fail("a \\u escape needs four hexadecimal digits");
            const char h = text_[pos_];
            int digit = -1;
            if (h >= '0' && h <= '9') digit = h - '0';
            if (h >= 'a' && h <= 'f') digit = h - 'a' + 10;
            if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
            if (digit < 0) return fail("a \\u escape needs four hexadecimal digits");
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return unit;
    }

    // Only the four JSON white-space bytes are skipped. Anything else, a byte-order mark included,
    // stops the skip and is then refused by the grammar.
    void skip_white_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    // A '\0' doubles as "nothing left". take also checks the bound, so the '\0' returned at the
    // end is never consumed.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool take(char c) {
        if (peek() != c || pos_ >= text_.size()) return false;
        ++pos_;
        return true;
    }
    // The offset is the byte position where reading stopped.
    std::unexpected<std::string> fail(const char* what) const {
        return std::unexpected(std::string(what) + " at byte " + std::to_string(pos_));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// The UTF-8 check runs over the whole text first, so a bad byte fails even inside a value no
// reader would parse.
std::expected<std::vector<RawMember>, std::string> scan_object_members(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(std::string("text is not UTF-8"));
    return GrammarScanner(text).members();
}

// Both early checks guard against nlohmann's own handling of these bytes, explained next to the
// constants.
std::expected<ordered_json, std::string> parse_strict_json(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) return std::unexpected(std::string("text begins with a byte-order mark"));
    if (text.find(kZeroByte) != std::string_view::npos) return std::unexpected(std::string("text holds a zero byte"));
    bool repeated = false;
    // One set of seen keys per open object; arrays push nothing.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    // The callback returns true for every event, so nothing is dropped from the result. It only
    // records whether some object saw the same key twice, and each object gets a fresh set, so
    // sibling objects may share keys.
    auto watch_keys = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
        switch (event) {
        case ordered_json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case ordered_json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case ordered_json::parse_event_t::key:
            // insert reports false in .second when the key is already in the innermost open
            // object's set.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
            break;
        default:
            break;
        }
        return true;
    };
    // With exceptions off, a syntax error comes back as a discarded value. Comments are refused.
    ordered_json value = ordered_json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false,
                                             /*ignore_comments=*/false);
    if (value.is_discarded()) return std::unexpected(std::string("not one JSON value"));
    // A repeat makes the whole text fail even though it parsed.
    if (repeated) return std::unexpected(std::string("a key is repeated"));
    return value;
}

// The returned pointer points into object, so it is only usable while that object lives.
const ordered_json* find_member(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

// Each wrapper fixes the width for json_integer, so a value that does not fit that width gives
// nothing.
std::optional<std::uint16_t> json_u16(const ordered_json& value) { return json_integer<std::uint16_t>(value); }
std::optional<std::uint32_t> json_u32(const ordered_json& value) { return json_integer<std::uint32_t>(value); }
std::optional<std::uint64_t> json_u64(const ordered_json& value) { return json_integer<std::uint64_t>(value); }
std::optional<std::int32_t> json_i32(const ordered_json& value) { return json_integer<std::int32_t>(value); }
std::optional<std::int64_t> json_i64(const ordered_json& value) { return json_integer<std::int64_t>(value); }

}  // namespace pallorin
