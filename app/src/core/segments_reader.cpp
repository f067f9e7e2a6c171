// The strict reader of segments_json. A listing reads this column for every meeting, so it is
// read straight into Segment records instead of through a JSON document.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "core/json_text.hpp"
#include "core/library.hpp"

namespace pallorin {
namespace {

// Bound on nesting inside a value under an unknown key; skip_value recurses once per level, so a
// deeply nested hand-written column fails as unreadable instead of exhausting the stack.
constexpr int kMaxSkippedDepth = 512;
constexpr const char* kNotUtf8 = "segments are not UTF-8";
constexpr const char* kNotReadable = "segments are not readable";
// The largest uint64_t in decimal; millis compares digit strings against it first by length and
// then byte by byte, which orders equal-length digit strings as numbers.
constexpr std::string_view kLargestMillis = "18446744073709551615";

// True when the stored text is exactly what write_segments_json writes for the segments it
// holds. What the program stores itself always is; a column written by hand may not be.
bool in_answer_form(std::string_view text) {
    size_t pos = 0;
    // take matches a fixed piece of text at pos and moves past it only on a match, so a failed
    // take leaves pos where it was.
    const auto take = [&](std::string_view word) {
        if (text.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    };
    // Digits without a leading zero, within 64 bits.
    const auto millis = [&] {
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        const std::string_view digits = text.substr(start, pos - start);
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
        // Example: "18446744073709551616" has the same 20 digits as kLargestMillis and compares
        // greater, so it is rejected; any number of 19 digits or fewer passes.
        return digits.size() < kLargestMillis.size() || (digits.size() == kLargestMillis.size() && digits <= kLargestMillis);
    };
    const auto string = [&] {
        // A length of zero means no string in written form starts here, and the step fails.
        const size_t length = written_json_string_length(text.substr(pos));
        pos += length;
        return length > 0;
    };
    if (!take("[")) return false;
    // "[]" is the form for no segments; anything after the closing bracket, even white space,
    // fails the match.
    if (take("]")) return pos == text.size();
    while (true) {
        // The keys must come in exactly this order with no white space, and speaker is required,
        // so an object without it, or the array form, goes through the full reader instead.
        if (!take("{\"startMs\":") || !millis() || !take(",\"endMs\":") || !millis() || !take(",\"text\":") ||
            !string() || !take(",\"speaker\":") || !string() || !take("}")) {
            return false;
        }
        if (take("]")) return pos == text.size();
        if (!take(",")) return false;
    }
}

// The full reader: a recursive descent over the text with one shared position, allowing white
// space between tokens, each segment as an object or an array, and unknown keys with any JSON
// value. Every method returns false at the first mismatch and never restores the position, so one
// failure ends the whole read.
class SegmentsReader {
public:
    explicit SegmentsReader(std::string_view text) : text_(text) {}

    // Hands each segment to `add` as it is read; a later failure still fails the whole text.
    template <class Add>
    bool read(Add&& add) {
        skip_space();
        if (!take('[')) return false;
        skip_space();
        // An empty array gives no segments and is still a success, as long as only white space
        // follows.
        if (take(']')) return finish();
        while (true) {
            Segment segment;
            if (!read_segment(segment)) return false;
            add(std::move(segment));
            skip_space();
            // After each segment only ']' or ',' may come; a trailing comma fails because
            // read_segment then needs '[' or '{'.
            if (take(']')) return finish();
            if (!take(',')) return false;
        }
    }

private:
    bool finish() {
        skip_space();
        return pos_ == text_.size();
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        // peek gives '\0' at the end, so the at_end test keeps take('\0') from succeeding past the
        // text.
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }
    void skip_space() {
        while (!at_end()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool read_segment(Segment& segment) {
        skip_space();
        if (take('[')) return read_segment_array(segment);
        if (take('{')) return read_segment_object(segment);
        return false;
    }

    // [startMs, endMs, text] or [startMs, endMs, text, speaker].
    bool read_segment_array(Segment& segment) {
        skip_space();
        // Example: [0, 1500, "hi"] reads start 0, end 1500 and text "hi" and leaves speaker as the
        // Segment default; a fifth item fails at the closing bracket check.
        if (!read_millis(segment.start_ms) || !next_item()) return false;
        if (!read_millis(segment.end_ms) || !next_item()) return false;
        skip_space();
        if (!read_string(segment.text)) return false;
        skip_space();
        if (take(']')) return true;
        // skip_space has already run, so only the comma and the space after it remain before the
        // speaker.
        if (!next_item_after_comma()) return false;
        if (!read_string(segment.speaker)) return false;
        skip_space();
        return take(']');
    }

    bool next_item() {
        skip_space();
        if (!take(',')) return false;
        skip_space();
        return true;
    }
    bool next_item_after_comma() {
        if (!take(',')) return false;
        skip_space();
        return true;
    }

    bool read_segment_object(Segment& segment) {
        // One bit per known key, so a key given twice fails instead of the later value replacing
        // the earlier.
        enum Seen : unsigned { kStart = 1, kEnd = 2, kText = 4, kSpeaker = 8 };
        unsigned seen = 0;
        // Unknown keys are kept by name only to reject their repeats, found by a linear scan.
        std::vector<std::string> other_keys;
        skip_space();
        if (!take('}')) {
            while (true) {
                skip_space();
                std::string key;
                if (!read_string(key)) return false;
                skip_space();
                if (!take(':')) return false;
                skip_space();
                auto claim = [&](unsigned bit) {
                    if (seen & bit) return false;
                    seen |= bit;
                    return true;
                };
                bool ok;
                if (key == "startMs") ok = claim(kStart) && read_millis(segment.start_ms);
                else if (key == "endMs") ok = claim(kEnd) && read_millis(segment.end_ms);
                else if (key == "text") ok = claim(kText) && read_string(segment.text);
                else if (key == "speaker") ok = claim(kSpeaker) && read_string(segment.speaker);
                else {
                    for (const auto& other : other_keys) {
                        if (other == key) return false;
                    }
                    other_keys.push_back(std::move(key));
                    // The value of an unknown key is checked against JSON's grammar and thrown
                    // away.
                    ok = skip_value(0);
                }
                if (!ok) return false;
                skip_space();
                if (take('}')) break;
                if (!take(',')) return false;
            }
        }
        // speaker may be missing; startMs, endMs and text must each have appeared, so "{}" fails
        // here.
        return (seen & (kStart | kEnd | kText)) == (kStart | kEnd | kText);
    }

    // A non-negative integer without fraction or exponent that fits in 64 bits.
    bool read_millis(uint64_t& value) {
        size_t start = pos_;
        // The whole number token is consumed first so the position lands after it; any '-', '.' or
        // exponent then fails the digit test. A leading zero ends the token after "0", so "012"
        // fails at the following separator.
        if (!skip_number()) return false;
        std::string_view number = text_.substr(start, pos_ - start);
        if (number.find_first_not_of("0123456789") != std::string_view::npos) return false;
        value = 0;
        for (char digit : number) {
            uint64_t d = static_cast<uint64_t>(digit - '0');
            // Overflow test before multiplying. Example: value 1844674407370955161 with digit 5
            // gives (UINT64_MAX - 5) / 10 = 1844674407370955161, which passes and yields
            // UINT64_MAX; digit 6 gives 1844674407370955160 and fails.
            if (value > (UINT64_MAX - d) / 10) return false;
            value = value * 10 + d;
        }
        return true;
    }

    bool skip_digits() {
        size_t start = pos_;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // JSON's number grammar.
    bool skip_number() {
        // The minus sign is optional, so negative numbers pass here and are rejected only by
        // read_millis's digit test.
        take('-');
        if (take('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            skip_digits();
        } else {
            return false;
        }
        // A '.' must be followed by at least one digit; "1." fails.
        if (take('.') && !skip_digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!skip_digits()) return false;
        }
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(char32_t& value) {
        if (pos_ + 4 > text_.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(text_[pos_++]);
            if (digit < 0) return false;
            value = (value << 4) | static_cast<char32_t>(digit);
        }
        return true;
    }

    bool read_escape(std::string& out) {
        if (at_end()) return false;
        char c = text_[pos_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        char32_t unit = 0;
        if (!read_hex4(unit)) return false;
        // A low surrogate without a preceding high one is rejected.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (!take('\\') || !take('u') || !read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return true;
    }

    // The text has been checked as UTF-8 as a whole; here only JSON's own rules apply.
    bool read_string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (true) {
            // Runs of plain bytes are copied with one append; a run stops at a quote, a backslash
            // or a control byte below 0x20.
            size_t run = pos_;
            while (run < text_.size()) {
                unsigned char c = static_cast<unsigned char>(text_[run]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++run;
            }
            out.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (at_end()) return false;
            char c = text_[pos_++];
            if (c == '"') return true;
            // A raw control character inside a string is not allowed in JSON and fails here.
            if (c != '\\') return false;
            if (!read_escape(out)) return false;
        }
    }

    bool skip_literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Any JSON value under a key the reader does not know.
    bool skip_value(int depth) {
        // depth counts the arrays and objects open around this value; the value directly under a
        // key is depth 0.
        if (depth > kMaxSkippedDepth) return false;
        skip_space();
        std::string ignored;
        switch (peek()) {
            case '"': return read_string(ignored);
            case 't': return skip_literal("true");
            case 'f': return skip_literal("false");
            case 'n': return skip_literal("null");
            case '[': {
                ++pos_;
                skip_space();
                if (take(']')) return true;
                while (true) {
                    if (!skip_value(depth + 1)) return false;
                    skip_space();
                    if (take(']')) return true;
                    if (!take(',')) return false;
                }
            }
            case '{': {
                ++pos_;
                skip_space();
                if (take('}')) return true;
                while (true) {
                    skip_space();
                    if (!read_string(ignored)) return false;
                    skip_space();
                    if (!take(':')) return false;
                    if (!skip_value(depth + 1)) return false;
                    skip_space();
                    if (take('}')) return true;
                    if (!take(',')) return false;
                }
            }
            // Numbers, and any other character, go to skip_number, which fails on anything that
            // cannot start a number.
            default: return skip_number();
        }
    }

    // text_ is borrowed, so the caller's text must outlive the reader.
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::expected<std::vector<Segment>, std::string> read_segments_json(std::string_view text) {
    // UTF-8 is checked once over the whole text, so read_string copies bytes without checking
    // them.
    if (!is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
    std::vector<Segment> segments;
    // Segments arrive through the callback one at a time; if the read fails later, the partly
    // filled vector is dropped with the error.
    auto add = [&](Segment&& segment) { segments.push_back(std::move(segment)); };
    if (!SegmentsReader(text).read(add)) return std::unexpected(std::string(kNotReadable));
    return segments;
}

void append_segments_answer(std::string& out, std::string_view stored) {
    // Text already in the written form is copied as it stands, without parsing.
    if (in_answer_form(stored)) {
        out += stored;
        return;
    }
    auto segments = read_segments_json(stored);
    // Other text is read and written again in the written form; unreadable text becomes an empty
    // array, so the answer is always a JSON array.
    append_json(out, segments ? write_segments_json(*segments) : nlohmann::ordered_json::array());
}

}  // namespace pallorin
