/*
 * Writes JSON values as compact text by walking nlohmann values itself: append_value recurses
 * through objects and arrays, writes integers with to_chars and strings with append_json_string,
 * and leaves floats to the library. append_json_string copies runs of plain ASCII and well-formed
 * UTF-8 in one append, escapes quotes, backslashes and control bytes, and replaces each maximal
 * ill-formed UTF-8 part with one U+FFFD. written_json_string_length checks text against exactly
 * those rules. JsonOut, when given a flush, hands the text on at member and element borders once
 * it reaches the chunk size.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <cstdint>

namespace pallorin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at `pos`, or 0 when it is ill-formed; then
// `ill_formed` is the length of its maximal ill-formed part, which one U+FFFD replaces.
size_t utf8_sequence_length(std::string_view text, size_t pos, size_t& ill_formed) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    ill_formed = 1;
    size_t length;
    uint8_t low = 0x80, high = 0xBF;
    // Leads C0, C1 and F5 upward are never valid, nor is a continuation byte as lead; each returns
    // 0 with ill_formed 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte's range is narrowed: after E0 it excludes overlong forms, after ED
        // surrogates, after F0 overlong forms, after F4 values past U+10FFFF; later bytes are back
        // to 80..BF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        // A sequence cut off by the end of the text is ill-formed too.
        if (pos + i >= text.size()) return 0;
        const uint8_t next = byte(pos + i);
        if (next < low || next > high) return 0;
        low = 0x80;
        high = 0xBF;
        // ill_formed counts the lead and each continuation accepted so far: a three-byte lead, one
        // good continuation, then a quote gives 2, so both bytes become one U+FFFD and the quote
        // is handled next.
        ill_formed = i + 1;
    }
    return length;
}

// Bytes that can be copied as they are: printable ASCII other than '"' and '\'.
constexpr bool plain_ascii(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // 24 bytes hold any 64-bit integer: at most 20 digits, or a minus and 19.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The text being written, handed on in chunks when a flush is given.
struct JsonOut {
    std::string& text;
    const JsonFlush* flush = nullptr;
    size_t chunk = 0;

    void boundary() {
        // With a chunk of 0 every border flushes. Whatever the caller already had in `text` goes
        // out with the first flush, and the tail after the last border stays in it.
        if (flush != nullptr && text.size() >= chunk) {
            (*flush)(text);
            text.clear();
        }
    }
};

template <class Json>
void append_value(JsonOut& sink, const Json& value) {
    std::string& out = sink.text;
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::object: {
            out += '{';
            bool first = true;
            // ordered_json yields keys in insertion order and json in sorted order; keys get the
            // same escaping as string values.
            for (const auto& [key, member] : value.template get_ref<const typename Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_value(sink, member);
                // A border comes after each whole member, never between a key and its value;
                // nested values reach their own inner borders first.
                sink.boundary();
            }
            out += '}';
            return;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_value(sink, element);
                sink.boundary();
            }
            out += ']';
            return;
        }
        case Type::string:
            append_json_string(out, value.template get_ref<const std::string&>());
            return;
        case Type::number_unsigned:
            append_integer(out, value.template get<uint64_t>());
            return;
        case Type::number_integer:
            append_integer(out, value.template get<int64_t>());
            return;
        case Type::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case Type::null:
            out += "null";
            return;
        default:
            // Floats (and anything else): the library's own shortest form.
            out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t run = 0;  // start of the bytes not yet copied
    size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<uint8_t>(text[pos]);
        if (plain_ascii(c)) {
            ++pos;
            continue;
        }
        size_t ill_formed = 1;
        if (c >= 0x80) {
            if (size_t length = utf8_sequence_length(text, pos, ill_formed); length > 0) {
                pos += length;
                continue;
            }
        }
        // The pending run goes out in one append before the escape or replacement.
        out.append(text.data() + run, pos - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    // Only a byte at or above 0x80 that starts an ill-formed part reaches here;
                    // 0x7F counts as plain.
                    out += kReplacement;
                }
        }
        // Skips the whole ill-formed part, or one byte after an escape.
        pos += ill_formed;
        run = pos;
    }
    out.append(text.data() + run, pos - run);
    out += '"';
}

void append_json_integer(std::string& out, int64_t value) { append_integer(out, value); }

void append_json_integer(std::string& out, uint64_t value) { append_integer(out, value); }

size_t written_json_string_length(std::string_view text) {
    if (text.empty() || text[0] != '"') return 0;
    size_t pos = 1;
    while (pos < text.size()) {
        const auto c = static_cast<uint8_t>(text[pos]);
        if (plain_ascii(c)) {
            ++pos;
            continue;
        }
        // The length runs through the closing quote: "ab" followed by x gives 4.
        if (c == '"') return pos + 1;
        if (c >= 0x80) {
            size_t ill_formed = 1;
            const size_t length = utf8_sequence_length(text, pos, ill_formed);
            if (length == 0) return 0;
            pos += length;
            continue;
        }
        // A raw byte below 0x20, or a backslash with no escape letter after it, is never written
        // so by the writer.
        if (c != '\\' || pos + 1 >= text.size()) return 0;
        switch (text[pos + 1]) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                pos += 2;
                continue;
            case 'u':
                break;
            default:
                return 0;
        }
        // Only the control characters without a short escape are written as \u00XX.
        const std::string_view unit = text.substr(pos + 2, 4);
        if (unit.size() < 4 || unit[0] != '0' || unit[1] != '0') return 0;
        const auto digit = [](char d) { return d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1; };
        const int high = digit(unit[2]);
        const int low = digit(unit[3]);
        // The writer escapes only bytes below 0x20 this way, in lowercase hex, so the first two
        // digits must be 0, the third 0 or 1, and uppercase letters fail.
        if (high < 0 || high > 1 || low < 0) return 0;
        const int code = high * 16 + low;
        // Those five always get their short escapes from the writer instead.
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return 0;
        pos += 6;
    }
    // The text ended before a closing quote.
    return 0;
}

void append_json(std::string& out, const nlohmann::ordered_json& value) {
    JsonOut sink{out};
    append_value(sink, value);
}

void append_json(std::string& out, const nlohmann::json& value) {
    JsonOut sink{out};
    append_value(sink, value);
}

void append_json_chunked(std::string& out, const nlohmann::ordered_json& value, size_t chunk, const JsonFlush& flush) {
    JsonOut sink{out, &flush, chunk};
    append_value(sink, value);
}

}  // namespace pallorin
