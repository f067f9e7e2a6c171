/*
 * Classifies code points against the Unicode White_Space set and trims, tests and splits UTF-8
 * text on it, answering views into the caller's text rather than copies. Every function decodes
 * through next_code_point, so an ill-formed sequence comes back as U+FFFD, which is not white
 * space: it stops a trim and sits inside a word.
 */
#include "common/unicode_space.hpp"

#include "common/utf8.hpp"

namespace pallorin {

bool is_unicode_white_space(char32_t c) {
    // U+0009 to U+000D are tested first so the ASCII branch below only has to add the plain space;
    // every other character under 0x80 is not white space.
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c < 0x80) return c == 0x20;
    if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_unicode_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_white_space(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end_unicode_white_space(std::string_view text) {
    // Walks back from the end, so trimming a long text costs only its trailing white space.
    // Bytes that do not end a well-formed character count as text, as in the forward trim.
    std::size_t end = text.size();
    while (end > 0) {
        const auto last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!is_unicode_white_space(last)) break;
            --end;
            continue;
        }
        // Backs up over at most three continuation bytes to the byte that may lead them; for
        // U+3000, stored as E3 80 80, start lands on E3 and the decode below must end exactly at
        // end.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t after = start;
        const char32_t c = next_code_point(text, after);
        if (after != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    return trim_end_unicode_white_space(trim_start_unicode_white_space(text));
}

bool is_blank(std::string_view text) { return trim_start_unicode_white_space(text).empty(); }

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = 0;
    bool in_word = false;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const bool space = is_unicode_white_space(next_code_point(text, pos));
        if (space && in_word) {
            words.push_back(text.substr(word_start, start - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = start;
            in_word = true;
        }
    }
    if (in_word) words.push_back(text.substr(word_start));
    return words;
}

}  // namespace pallorin
