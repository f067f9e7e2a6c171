/*
 * Checks the white-space predicate against an exact list of code points that count and near
 * neighbours that do not. Then it checks the trimming, blank test and splitting built on that
 * predicate. These step through UTF-8 text and treat ill-formed bytes as ordinary text.
 */
#include "common/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace pallorin {
namespace {

TEST(UnicodeSpace, ExactlyTheWhiteSpaceCodePoints) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : spaces) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Neighbours and look-alikes that are not White_Space.
    const char32_t others[] = {0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                               0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF, U'a'};
    for (const char32_t c : others) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

// Encodes one code point with append_utf8, so the cases can mix multi-byte white space into
// ordinary strings.
std::string utf8_of(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

TEST(UnicodeSpace, TrimRemovesEveryKindAtBothEndsOnly) {
    const std::string nbsp = utf8_of(0xA0);
    const std::string ideographic = utf8_of(0x3000);
    const std::string nel = utf8_of(0x85);
    struct Case {
        std::string in;
        std::string want;
    };
    // Only the ends are trimmed, so the no-break space between inner and kept stays. A lone \xFF
    // between spaces keeps its place as text and is neither dropped nor taken for white space.
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {nbsp + "word" + ideographic, "word"},
        {nel + "two words" + nel + " ", "two words"},
        {"inner" + nbsp + "kept", "inner" + nbsp + "kept"},
        {utf8_of(0x200B) + "x", utf8_of(0x200B) + "x"},  // zero-width space is not white space
        {" \xFF ", "\xFF"},                              // ill-formed bytes count as text
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.want) << testing::PrintToString(c.in);
    // Each one-sided trim leaves the white space at the other end untouched, along with the inner
    // single space.
    EXPECT_EQ(trim_start_unicode_white_space("  a b  "), "a b  ");
    EXPECT_EQ(trim_end_unicode_white_space("  a b  "), "  a b");
    EXPECT_TRUE(is_blank(" \t" + nbsp + utf8_of(0x2029)));
    EXPECT_FALSE(is_blank(" . "));
}

TEST(UnicodeSpace, SplitGivesTheRunsBetweenWhiteSpace) {
    // Two white-space characters in a row give no empty piece, and the quotes stay inside their
    // piece. The tab and the final ideographic space each end a piece.
    const std::string text = "  budget" + utf8_of(0x2003) + utf8_of(0x2003) + "\"Q3\"\treview" + utf8_of(0x3000);
    const std::vector<std::string_view> want = {"budget", "\"Q3\"", "review"};
    EXPECT_EQ(split_unicode_white_space(text), want);
    // Text made only of white space gives no pieces. Text with none at all comes back as the one
    // piece.
    EXPECT_TRUE(split_unicode_white_space(" \n ").empty());
    EXPECT_EQ(split_unicode_white_space("one"), std::vector<std::string_view>{"one"});
}

}  // namespace
}  // namespace pallorin
