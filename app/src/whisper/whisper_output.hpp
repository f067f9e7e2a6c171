#pragma once
// Reading what whisper-cli leaves behind: the percentages it prints on standard error and the
// JSON document it writes beside the output stem.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library.hpp"

namespace pallorin {

// Finds the percentage of one standard-error line as bytes arrive, holding no more than a
// number: the run of ASCII digits right before the line's first '%'.
class PercentLineScanner {
public:
    void feed(char byte);
    // The line's percentage; nothing when it has no '%', no digits before it, the digits
    // overflow 32 bits, or the line is not valid UTF-8.
    std::optional<std::uint32_t> finish() const;

private:
    bool percent_seen_ = false;
    std::optional<std::uint32_t> percent_;
    std::uint64_t digits_value_ = 0;
    bool digits_overflow_ = false;
    bool have_digits_ = false;
    bool valid_utf8_ = true;
    int utf8_needed_ = 0;
    unsigned char utf8_lower_ = 0x80;
    unsigned char utf8_upper_ = 0xBF;
};

// "progress =  45%" gives 45, "12.5%" gives 5, "45% of 100%" gives 45; "done %" gives nothing.
std::optional<std::uint32_t> parse_percent(std::string_view line);

// whisper-cli's JSON as JSON text: every ill-formed UTF-8 sequence becomes U+FFFD and raw control
// characters inside strings are escaped. Anything else wrong stays wrong and fails the parse.
std::string lenient_json_text(std::string raw);

// The members of whisper-cli's document that transcription reads.
struct WhisperDocument {
    // Elements of "transcription" with a non-blank cleaned "text" and a non-negative integer
    // "offsets.from", in array order; speakers empty.
    std::vector<Segment> segments;
    // The text at /result/language when that path exists, else the top-level "language";
    // nothing when the value taken is not a string.
    std::optional<std::string> language_value;
};

// Reads the document without building it in memory: a transcript of any length costs only its
// segments. Fails when the text is not one JSON value.
std::expected<WhisperDocument, std::string> read_whisper_document(std::string_view json_text);

// The language code whisper-cli reported: trimmed, lower-cased, 2 to 8 ASCII letters and not
// "auto"; otherwise empty.
std::string detected_language(const WhisperDocument& document);

// The meeting's language when it is "en" or "es", else the detected one, else "auto".
std::string stored_language(std::string_view meeting_language, std::string_view detected);

}  // namespace pallorin
