/*
 * Cleans the segments of a transcript and joins them into text. normalize_text gives the
 * comparison form shared by the other steps: lower case, Latin-1 accents folded, only letters and
 * digits kept, words parted by single spaces. Noise detection and repeat detection both compare
 * that form, while merging works on the trimmed original text and keeps each run of merged text
 * collapsed to single spaces. Sorting orders segments by start with "mic" first on ties, and
 * labelled_transcript writes one line per segment with its speaker tag.
 */
#include "whisper/segments.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"

namespace pallorin {
namespace {

// A bracketed text of up to this many normalised words, such as "[Music]", is a tag and counts as
// noise.
constexpr std::size_t kBracketedTagMaxWords = 4;
// Largest gap, in milliseconds, from one segment's end to the next one's start that still lets a
// speaker's segments merge.
constexpr std::uint64_t kMergeGapMs = 2500;
// A normalised text that one speaker says at least this many times is dropped when it has at most
// kRepeatMaxWords words.
constexpr std::size_t kRepeatMinCount = 3;
constexpr std::size_t kRepeatMaxWords = 4;

// Skipped when a text is compared with the noise phrases, so that a language announcement
// ("[Spanish]", "English.") counts as noise. "portuguesh" stands beside "portugues" and
// "portuguese" on purpose.
constexpr std::array<std::string_view, 25> kLanguageWords = {
    "english", "ingles",   "inglesa",  "spanish",    "espanol",    "espanola",  "french",
    "frances", "francesa", "german",   "aleman",     "alemana",    "italian",   "italiano",
    "italiana", "chinese", "japanese", "korean",     "russian",    "arabic",    "portuguese",
    "portuguesa", "portugues", "portuguesh", "foreign",
};

// Compared whole with what is left of a normalised text after the language words.
constexpr std::array<std::string_view, 23> kNoisePhrases = {
    "call",          "beep",           "music",           "cough",
    "noise",         "laughs",         "static",          "silence",
    "ringing",       "playback",       "applause",        "laughter",
    "coughing",      "signaling",      "inaudible",       "thank you",
    "subscribe",     "blank audio",    "call playback",   "unintelligible",
    "please subscribe", "thanks for watching", "thank you for watching",
};

constexpr std::array<std::string_view, 2> kNoisePrefixes = {"speaking ", "hablando "};
// Both prefixes, with their trailing space, are exactly this long.
constexpr std::size_t kNoisePrefixLength = 9;

// Base letters for U+00C0 to U+00FF; '-' marks a character that is only lower-cased (Å, Æ, Ð,
// ×, Ø, Ý, Þ, ß and their small forms). The two halves are the capital and small letters.
constexpr std::string_view kLatin1Folding = "aaaaa--ceeeeiiii-nooooo--uuuu---"
                                            "aaaaa--ceeeeiiii-nooooo--uuuu---";
// A code point indexes the table as c minus this value.
constexpr char32_t kLatin1FoldingFirst = 0xC0;
constexpr char kNotFolded = '-';

constexpr int32_t kLowerBufferUnits = 8;  // full lower-case mappings are at most 3 characters

// Outside U+00C0 to U+00FF the answer is always kNotFolded, so the caller moves on to the full
// lower-case mapping.
char folded_letter(char32_t c) {
    if (c < kLatin1FoldingFirst || c > 0xFF) return kNotFolded;
    return kLatin1Folding[c - kLatin1FoldingFirst];
}

// Kept characters are those with the Alphabetic property or a number category; punctuation and
// symbols fail here and normalize_text drops them.
bool is_letter_or_number(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The full mapping of one character on its own (so Σ is always σ, and İ becomes i + U+0307).
void append_full_lower(std::string& out, char32_t c) {
    UChar source[2];
    int32_t source_length = 0;
    // u_strToLower takes UTF-16, and one code point needs at most two units.
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar lower[kLowerBufferUnits];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale string asks for the root locale's mapping; on any failure the simple
    // one-to-one mapping u_tolower is used instead.
    const int32_t length = u_strToLower(lower, kLowerBufferUnits, source, source_length, "", &status);
    if (U_FAILURE(status)) {
        append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 unit = 0;
        U16_NEXT(lower, i, length, unit);
        append_utf8(out, static_cast<char32_t>(unit));
    }
}

// The ASCII white space bytes: space plus tab through carriage return (9 to 13).
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

std::string_view trim(std::string_view text) { return trim_unicode_white_space(text); }

// A normalised text has no leading, trailing or doubled spaces, so spaces plus one is the word
// count: "thank you" gives 2.
std::size_t word_count(std::string_view normalized) {
    if (normalized.empty()) return 0;
    return static_cast<std::size_t>(std::ranges::count(normalized, ' ')) + 1;
}

// Both ends must be of the same kind: "[a]" and "(a)" count, "[a)" does not.
bool is_bracketed(std::string_view trimmed) {
    if (trimmed.empty()) return false;
    return (trimmed.front() == '[' && trimmed.back() == ']') || (trimmed.front() == '(' && trimmed.back() == ')');
}

bool starts_with_noise_prefix(std::string_view normalized) {
    if (normalized.size() < kNoisePrefixLength) return false;
    return std::ranges::any_of(kNoisePrefixes, [&](std::string_view p) { return normalized.starts_with(p); });
}

bool is_language_word(std::string_view word) {
    return std::ranges::find(kLanguageWords, word) != kLanguageWords.end();
}

bool is_noise_phrase(std::string_view words) {
    return std::ranges::find(kNoisePhrases, words) != kNoisePhrases.end();
}

// The normalised text without its language words, words joined by single spaces.
std::string without_language_words(std::string_view normalized) {
    std::string rest;
    std::size_t pos = 0;
    // Each step takes the word up to the next space; at the last word end is the size, so pos
    // becomes size + 1 and the loop stops. "english thank you" leaves "thank you".
    while (pos <= normalized.size() && !normalized.empty()) {
        const std::size_t end = std::min(normalized.find(' ', pos), normalized.size());
        const std::string_view word = normalized.substr(pos, end - pos);
        if (!is_language_word(word)) {
            if (!rest.empty()) rest.push_back(' ');
            rest.append(word);
        }
        pos = end + 1;
    }
    return rest;
}

// Replaces every run of white space from `from` on by one space. The character before `from`
// is not white space (or `from` is 0 in a trimmed text), so no run crosses that border.
void collapse_white_space_from(std::string& text, std::size_t from) {
    // Compacts the string in place, with write never ahead of read.
    std::size_t read = from;
    std::size_t write = from;
    bool pending_space = false;
    while (read < text.size()) {
        const std::size_t start = read;
        // ASCII bytes are tested directly; a multi-byte character is decoded by next_code_point,
        // which moves read past all its bytes.
        const bool space = is_ascii(text[read]) ? is_ascii_space(text[read++])
                                                : is_unicode_white_space(next_code_point(text, read));
        if (space) {
            pending_space = true;
            continue;
        }
        if (pending_space) text[write++] = ' ';
        pending_space = false;
        // Each run of white space is at least one byte, so the write never passes the read.
        for (std::size_t i = start; i < read; ++i) text[write++] = text[i];
    }
    // A run at the very end also becomes one space rather than disappearing.
    if (pending_space) text[write++] = ' ';
    text.resize(write);
}

// "inter--" becomes "inter"; white space is trimmed only after the hyphens, so text ending in a
// hyphen then a space keeps that hyphen.
void remove_trailing_hyphens_then_space(std::string& text) {
    while (!text.empty() && text.back() == '-') text.pop_back();
    text.resize(trim_end_unicode_white_space(text).size());
}

// Both views point into the segments and the normalised strings, which must outlive any map that
// holds these keys.
struct RepeatKey {
    std::string_view speaker;
    std::string_view normalized;
    bool operator==(const RepeatKey&) const = default;
};

struct RepeatKeyHash {
    std::size_t operator()(const RepeatKey& key) const noexcept {
        const std::size_t a = std::hash<std::string_view>{}(key.speaker);
        const std::size_t b = std::hash<std::string_view>{}(key.normalized);
        // Mixes the two hashes so the same text from different speakers gives different keys.
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};

}  // namespace

// Trims, removes leading '>' marks, then trims again: "  >> hello " gives "hello", and a text of
// only marks gives an empty string.
std::string clean_segment_text(std::string_view text) {
    std::string_view rest = trim(text);
    const std::size_t marks = std::min(rest.find_first_not_of('>'), rest.size());
    rest.remove_prefix(marks);
    return std::string(trim(rest));
}

// Punctuation is dropped without leaving a space, while white space becomes one space between kept
// characters: "Don't  STOP!" gives "dont stop".
std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    auto start_character = [&] {
        // A space is written only between two kept characters, so the result never starts or ends
        // with one.
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char byte = text[pos];
        // ASCII bytes are handled here without decoding; a byte that is neither letter, digit nor
        // white space is dropped.
        if (static_cast<unsigned char>(byte) < 0x80) {
            ++pos;
            if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
                start_character();
                out.push_back(byte);
            } else if (byte >= 'A' && byte <= 'Z') {
                start_character();
                out.push_back(static_cast<char>(byte - 'A' + 'a'));
            } else if (is_ascii_space(byte)) {
                pending_space = true;
            }
            continue;
        }
        const char32_t c = next_code_point(text, pos);
        if (const char base = folded_letter(c); base != kNotFolded) {
            start_character();
            out.push_back(base);
        } else if (is_letter_or_number(c)) {
            start_character();
            append_full_lower(out, c);
        } else if (is_unicode_white_space(c)) {
            pending_space = true;
        }
    }
    return out;
}

bool is_noise_text(std::string_view text) {
    const std::string normalized = normalize_text(text);
    // The brackets are looked for in the raw text but the words are counted after normalising:
    // "[Speaking Spanish]" is 2 words and counts as noise.
    if (is_bracketed(trim(text)) && word_count(normalized) <= kBracketedTagMaxWords) return true;
    if (normalized.empty()) return true;
    if (starts_with_noise_prefix(normalized)) return true;
    // "English. Thank you." normalises to "english thank you", leaves "thank you" and counts as
    // noise; a text made only of language words leaves nothing and counts too.
    const std::string rest = without_language_words(normalized);
    return rest.empty() || is_noise_phrase(rest);
}

std::vector<Segment> drop_noise_segments(std::vector<Segment> segments) {
    // erase_if keeps the remaining segments in their order.
    std::erase_if(segments, [](const Segment& s) { return is_noise_text(s.text); });
    return segments;
}

std::vector<Segment> merge_segments(std::vector<Segment> segments) {
    std::vector<Segment> merged;
    merged.reserve(segments.size());
    // The last merged text is trimmed; before this offset it also has no run of white space.
    std::size_t collapsed_until = 0;
    for (Segment& segment : segments) {
        const std::string_view trimmed = trim(segment.text);
        if (trimmed.empty()) continue;
        if (!merged.empty()) {
            Segment& last = merged.back();
            // An overlap gives a gap of 0 instead of wrapping the unsigned subtraction.
            const std::uint64_t gap = segment.start_ms > last.end_ms ? segment.start_ms - last.end_ms : 0;
            // With the last segment ending at 10000 ms, a next start of 12500 still merges and
            // 12501 does not.
            if (last.speaker == segment.speaker && gap <= kMergeGapMs) {
                // A word that whisper split at a hyphen ("inter-" + "national") is joined whole.
                if (last.text.ends_with('-')) {
                    remove_trailing_hyphens_then_space(last.text);
                    // Removing hyphens can shorten the text below the collapsed offset, so the
                    // offset is clamped; the appended text stays uncollapsed until a later merge
                    // collapses from there.
                    collapsed_until = std::min(collapsed_until, last.text.size());
                    last.text.append(trimmed);
                } else {
                    last.text.push_back(' ');
                    last.text.append(trimmed);
                    // Only the tail from collapsed_until is rescanned, so merging many segments
                    // does not rescan the whole text each time.
                    collapse_white_space_from(last.text, collapsed_until);
                    collapsed_until = last.text.size();
                }
                // A merged segment may end before the one it joins, so the later end is kept.
                last.end_ms = std::max(last.end_ms, segment.end_ms);
                continue;
            }
        }
        // A segment that starts a new merged entry is stored trimmed, and nothing of its text has
        // been collapsed yet.
        segment.text = std::string(trimmed);
        merged.push_back(std::move(segment));
        collapsed_until = 0;
    }
    return merged;
}

std::vector<Segment> drop_repeated_segments(std::vector<Segment> segments) {
    std::vector<std::string> normalized;
    normalized.reserve(segments.size());
    for (const Segment& s : segments) normalized.push_back(normalize_text(s.text));

    std::vector<bool> drop(segments.size(), false);
    {
        // The keys look into the segments, so the map is gone before any segment moves.
        std::unordered_map<RepeatKey, std::size_t, RepeatKeyHash> counts;
        counts.reserve(segments.size());
        // Counts per speaker and normalised text: "Okay." said three times by "mic" gives a count
        // of 3 with one word, so all three are dropped, while a five-word sentence said three
        // times stays; texts that normalise to nothing also count as zero words.
        for (std::size_t i = 0; i < segments.size(); ++i) ++counts[RepeatKey{segments[i].speaker, normalized[i]}];
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const bool repeated = counts.at(RepeatKey{segments[i].speaker, normalized[i]}) >= kRepeatMinCount;
            drop[i] = repeated && word_count(normalized[i]) <= kRepeatMaxWords;
        }
    }

    std::vector<Segment> kept;
    kept.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Kept segments keep their order.
        if (!drop[i]) kept.push_back(std::move(segments[i]));
    }
    return kept;
}

void sort_segments(std::vector<Segment>& segments) {
    // The sort is stable, so segments with the same start keep their order except that "mic" moves
    // ahead of every other speaker.
    std::ranges::stable_sort(segments, [](const Segment& a, const Segment& b) {
        if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
        return a.speaker == "mic" && b.speaker != "mic";
    });
}

std::string labelled_transcript(const std::vector<Segment>& segments) {
    // When no segment has a speaker, the texts are joined by single spaces without tags; otherwise
    // each gets its own line and a tag.
    const bool labelled = std::ranges::any_of(segments, [](const Segment& s) { return !s.speaker.empty(); });
    std::string out;
    bool first = true;
    for (const Segment& segment : segments) {
        const std::string_view text = trim(segment.text);
        if (text.empty()) continue;
        if (!first) out.push_back(labelled ? '\n' : ' ');
        first = false;
        if (labelled) {
            // "mic" and "system" appear as their own names in the tag; any other speaker is
            // written as "[speaker X] ".
            if (segment.speaker == "mic" || segment.speaker == "system") {
                out.append("[").append(segment.speaker).append("] ");
            } else {
                out.append("[speaker ").append(segment.speaker).append("] ");
            }
        }
        out.append(text);
    }
    return out;
}

}  // namespace pallorin
