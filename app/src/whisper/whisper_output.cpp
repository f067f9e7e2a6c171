/*
 * Turns whisper-cli's output into values: a byte-at-a-time scanner pulls one percentage out of
 * each standard-error line while checking its UTF-8, lenient_json_text mends the JSON text, and a
 * SAX reader keeps only the transcription elements and language members. DocumentReader keeps a
 * stack of frames, each holding its own role and the role of its next child; every value is
 * classified by next_role and cleared by begin_value before anything is stored. An element becomes
 * a Segment only when its object closes, and finish picks /result/language over the top-level
 * language. detected_language and stored_language then settle the code kept.
 */
#include "whisper/whisper_output.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"
#include "whisper/segments.hpp"

namespace pallorin {
namespace {

// Inclusive bounds on the trimmed code's length in detected_language: "en" passes with 2 letters,
// a 9-letter word fails.
constexpr std::size_t kMinLanguageLength = 2;
constexpr std::size_t kMaxLanguageLength = 8;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where a value sits in whisper-cli's document; everything not named here is passed over.
enum class Role {
    Ignored,
    Root,
    Transcription,     // /transcription
    Element,           // /transcription/N
    ElementText,       // /transcription/N/text
    Offsets,           // /transcription/N/offsets
    OffsetFrom,        // /transcription/N/offsets/from
    OffsetTo,          // /transcription/N/offsets/to
    Result,            // /result
    ResultLanguage,    // /result/language
    TopLanguage,       // /language
};

// A SAX reader: the parser never recurses, so deep nesting costs a bit per level, not stack.
class DocumentReader : public nlohmann::json_sax<nlohmann::json> {
public:
    WhisperDocument finish() {
        WhisperDocument document;
        document.segments = std::move(segments_);
        // Once /result/language has appeared, it wins even when its value was not a string;
        // language_value is then empty rather than falling back to the top-level member.
        document.language_value = result_language_present_ ? std::move(result_language_) : std::move(top_language_);
        return document;
    }

    bool null() override { return scalar(std::nullopt, nullptr); }
    bool boolean(bool) override { return scalar(std::nullopt, nullptr); }
    bool number_integer(number_integer_t value) override {
        // A negative integer counts as no number, so "from": -5 drops the element in take_element.
        if (value < 0) return scalar(std::nullopt, nullptr);
        return scalar(static_cast<std::uint64_t>(value), nullptr);
    }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value, nullptr); }
    // Floats are not taken as offsets either: "from": 12.0 drops the element.
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, nullptr); }
    bool string(string_t& value) override { return scalar(std::nullopt, &value); }
    bool binary(binary_t&) override { return scalar(std::nullopt, nullptr); }

    bool start_object(std::size_t) override {
        const Role role = next_role();
        begin_value(role);
        Frame frame{true, Role::Ignored, role};
        // A new element starts empty, so nothing from the previous element carries over.
        if (role == Role::Element) element_ = PendingElement{};
        // Set after begin_value cleared it, so only an object value for "offsets" counts; an array
        // or scalar there leaves it false and the element is dropped.
        if (role == Role::Offsets) element_.offsets_object = true;
        frames_.push_back(frame);
        return true;
    }
    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        // Unknown keys give Ignored, and child_role gives Ignored to everything under an Ignored
        // container, so whole subtrees are skipped.
        frame.child = child_role(frame.role, name);
        return true;
    }
    bool end_object() override {
        const Role role = frames_.back().role;
        frames_.pop_back();
        // Only an element that is an object is ever committed; a string or array inside
        // "transcription" is passed over.
        if (role == Role::Element) take_element();
        return true;
    }
    bool start_array(std::size_t) override {
        const Role role = next_role();
        begin_value(role);
        // Every item of the transcription array is an Element; items of any other array are
        // ignored.
        const Role child = role == Role::Transcription ? Role::Element : Role::Ignored;
        frames_.push_back(Frame{false, child, role});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    // Returning false ends the parse; sax_parse then returns false, which read_whisper_document
    // reports as "not one JSON value".
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool is_object;
        Role child;  // the role of the next value inside this container
        Role role;   // the container's own role
    };
    struct PendingElement {
        std::optional<std::string> text;
        bool offsets_object = false;
        std::optional<std::uint64_t> from;
        std::optional<std::uint64_t> to;
    };

    // Keys are compared exactly, so "Text" or "text" under the root gives Ignored; only the five
    // parent roles listed have named children.
    static Role child_role(Role parent, std::string_view name) {
        switch (parent) {
            case Role::Root:
                if (name == "transcription") return Role::Transcription;
                if (name == "result") return Role::Result;
                if (name == "language") return Role::TopLanguage;
                return Role::Ignored;
            case Role::Element:
                if (name == "text") return Role::ElementText;
                if (name == "offsets") return Role::Offsets;
                return Role::Ignored;
            case Role::Offsets:
                if (name == "from") return Role::OffsetFrom;
                if (name == "to") return Role::OffsetTo;
                return Role::Ignored;
            case Role::Result:
                return name == "language" ? Role::ResultLanguage : Role::Ignored;
            default:
                return Role::Ignored;
        }
    }

    // The root value has no frame of its own, so an empty stack means the value being read is the
    // root.
    Role next_role() const { return frames_.empty() ? Role::Root : frames_.back().child; }

    // A member named again replaces what its earlier value gave, as a parsed document would.
    void begin_value(Role role) {
        switch (role) {
            // A second "transcription" member drops the segments gathered from the first.
            case Role::Transcription: segments_.clear(); break;
            case Role::ElementText: element_.text.reset(); break;
            case Role::Offsets:
                element_.offsets_object = false;
                element_.from.reset();
                element_.to.reset();
                break;
            case Role::OffsetFrom: element_.from.reset(); break;
            case Role::OffsetTo: element_.to.reset(); break;
            case Role::Result:
                // A new /result clears an earlier /result/language, so the top-level language is
                // used again if this one has none.
                result_language_present_ = false;
                result_language_.reset();
                break;
            case Role::ResultLanguage:
                result_language_present_ = true;
                result_language_.reset();
                break;
            case Role::TopLanguage: top_language_.reset(); break;
            default: break;
        }
    }

    // whole carries a non-negative integer and text a string; a string at "from", such as "100",
    // stores nothing and the element is dropped.
    bool scalar(std::optional<std::uint64_t> whole, string_t* text) {
        const Role role = next_role();
        begin_value(role);
        switch (role) {
            case Role::ElementText:
                if (text != nullptr) element_.text = std::move(*text);
                break;
            case Role::OffsetFrom: element_.from = whole; break;
            case Role::OffsetTo: element_.to = whole; break;
            case Role::ResultLanguage:
                if (text != nullptr) result_language_ = std::move(*text);
                break;
            case Role::TopLanguage:
                if (text != nullptr) top_language_ = std::move(*text);
                break;
            default: break;
        }
        return true;
    }

    void take_element() {
        // The element needs its text, an offsets object and a usable "from"; "to" may be missing.
        if (!element_.text || !element_.offsets_object || !element_.from) return;
        std::string cleaned = clean_segment_text(*element_.text);
        // Text that cleans down to nothing is not a segment.
        if (cleaned.empty()) return;
        Segment segment;
        segment.start_ms = *element_.from;
        // A missing or unusable "to" gives a zero-length segment: from 1500 with no "to" gives
        // 1500 to 1500.
        segment.end_ms = element_.to.value_or(*element_.from);
        segment.text = std::move(cleaned);
        segments_.push_back(std::move(segment));
    }

    std::vector<Frame> frames_;
    PendingElement element_;
    std::vector<Segment> segments_;
    bool result_language_present_ = false;
    std::optional<std::string> result_language_;
    std::optional<std::string> top_language_;
};

}  // namespace

void PercentLineScanner::feed(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    // UTF-8 well-formedness, one byte at a time (the same bounds as the validator's).
    if (valid_utf8_) {
        if (utf8_needed_ > 0) {
            // Continuation bytes must fall inside the range the lead byte allowed; after the first
            // one the range goes back to 0x80 to 0xBF.
            if (b < utf8_lower_ || b > utf8_upper_) {
                valid_utf8_ = false;
            } else {
                --utf8_needed_;
                utf8_lower_ = 0x80;
                utf8_upper_ = 0xBF;
            }
        } else if (b >= 0x80) {
            if (b >= 0xC2 && b <= 0xDF) {
                utf8_needed_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                utf8_needed_ = 2;
                // 0xE0 needs 0xA0 or more next (no overlong forms); 0xED needs 0x9F or less (no
                // surrogates).
                if (b == 0xE0) utf8_lower_ = 0xA0;
                if (b == 0xED) utf8_upper_ = 0x9F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                utf8_needed_ = 3;
                // 0xF0 needs 0x90 or more (no overlong forms); 0xF4 needs 0x8F or less (nothing
                // past U+10FFFF).
                if (b == 0xF0) utf8_lower_ = 0x90;
                if (b == 0xF4) utf8_upper_ = 0x8F;
            } else {
                // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a sequence; once the line is
                // invalid, checking stops for good.
                valid_utf8_ = false;
            }
        }
    }
    // After the first '%' only the UTF-8 check goes on, so "45% of 100%" gives 45.
    if (percent_seen_) return;
    if (is_ascii_digit(byte)) {
        have_digits_ = true;
        // For "12.5%", '1' and '2' give 12, '.' resets, '5' gives 5 and '%' takes 5.
        digits_value_ = digits_value_ * 10 + static_cast<std::uint64_t>(byte - '0');
        // Past 4294967295 the run is lost; only a non-digit clears the flag, so "99999999999%"
        // gives nothing.
        if (digits_value_ > std::numeric_limits<std::uint32_t>::max()) {
            digits_overflow_ = true;
            // Keeps the product from wrapping on very long runs; the value is lost anyway.
            digits_value_ = std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1};
        }
        return;
    }
    if (byte == '%') {
        percent_seen_ = true;
        // A '%' with no digits right before it, or after an overflow, still ends the search: "done
        // % 50%" gives nothing.
        if (have_digits_ && !digits_overflow_) percent_ = static_cast<std::uint32_t>(digits_value_);
        return;
    }
    // Any other byte, non-ASCII included, breaks the run: "45 %" gives nothing, since the space
    // resets the digits.
    have_digits_ = false;
    digits_overflow_ = false;
    digits_value_ = 0;
}

std::optional<std::uint32_t> PercentLineScanner::finish() const {
    // A sequence left unfinished at the end of the line also voids a percentage already found.
    if (!valid_utf8_ || utf8_needed_ != 0) return std::nullopt;
    return percent_;
}

std::optional<std::uint32_t> parse_percent(std::string_view line) {
    PercentLineScanner scanner;
    for (char c : line) scanner.feed(c);
    return scanner.finish();
}

namespace {

// Calls visit(byte, inside_a_string) for every byte of JSON text, in order; stops early when
// visit answers false. Quotes and backslashes decide where strings begin and end.
template <class Visit>
void walk_json_bytes(std::string_view text, Visit visit) {
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // visit sees each byte before the state changes, so the opening quote is reported outside
        // the string and the closing quote inside it.
        if (!visit(c, in_string)) return;
        if (escaped) {
            escaped = false;
        } else if (in_string && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_string = !in_string;
        }
    }
}

// Bytes 0x00 to 0x1F, which JSON does not allow raw inside strings; 0x7F is allowed and left
// alone.
bool is_raw_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

}  // namespace

std::string lenient_json_text(std::string raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    // After this the text is valid UTF-8, whose multi-byte parts are all 0x80 or more and so never
    // read as quotes, backslashes or controls.
    std::string text = is_valid_utf8(raw) ? std::move(raw) : utf8_lossy(raw);
    // The usual document needs nothing, and a long one is not copied for nothing.
    bool needs_escapes = false;
    // The test's result is stored and its negation returned, so the first raw control inside a
    // string stops the walk with needs_escapes true.
    walk_json_bytes(text, [&](char c, bool in_string) { return !(needs_escapes = in_string && is_raw_control(c)); });
    if (!needs_escapes) return text;

    std::string out;
    // Each escaped byte grows from 1 to 6 bytes; the extra eighth is only a first guess.
    out.reserve(text.size() + text.size() / 8);
    walk_json_bytes(text, [&](char c, bool in_string) {
        if (in_string && is_raw_control(c)) {
            const auto b = static_cast<unsigned char>(c);
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            // Controls outside strings are copied as they are: tab, LF and CR are JSON whitespace
            // there, and any other fails the parse.
            out += c;
        }
        return true;
    });
    return out;
}

std::expected<WhisperDocument, std::string> read_whisper_document(std::string_view json_text) {
    DocumentReader reader;
    bool parsed = false;
    try {
        // The last argument makes the parse strict, so anything after the one value fails it.
        parsed = nlohmann::json::sax_parse(json_text, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& error) {
        // An exception out of the parser or the reader, such as a failed allocation, becomes the
        // error text.
        return std::unexpected(std::string(error.what()));
    }
    if (!parsed) return std::unexpected(std::string("not one JSON value"));
    return reader.finish();
}

std::string detected_language(const WhisperDocument& document) {
    if (!document.language_value) return {};
    // Trimming comes before the length check, so "  EN " becomes "en" and passes.
    std::string code(trim_unicode_white_space(*document.language_value));
    if (code.size() < kMinLanguageLength || code.size() > kMaxLanguageLength) return {};
    for (char& c : code) {
        // Upper case is folded first and any other byte rejects the code: "pt-BR" fails on '-',
        // "ZH" gives "zh".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return {};
    }
    // Checked after folding, so "AUTO" is empty too.
    if (code == "auto") return {};
    return code;
}

std::string stored_language(std::string_view meeting_language, std::string_view detected) {
    // ("fr", "de") gives "de", ("es", "de") gives "es", and ("fr", "") gives "auto".
    if (meeting_language == "en" || meeting_language == "es") return std::string(meeting_language);
    if (!detected.empty()) return std::string(detected);
    return "auto";
}

}  // namespace pallorin
