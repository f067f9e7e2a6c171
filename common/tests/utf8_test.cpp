/*
 * Checks UTF-8 handling against the well-formed byte ranges. It covers one-shot validation, a
 * streaming validator fed in pieces, lossy conversion that replaces ill-formed parts with the
 * replacement character, and encoding of single code points.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pallorin {
namespace {

struct ValidityCase {
    std::string_view bytes;
    bool valid;
};

TEST(Utf8, ValidityFollowsTheWellFormedRanges) {
    // Refused are overlong forms, surrogates, values above U+10FFFF, stray continuation bytes and
    // sequences cut short. The zero byte and a byte-order mark are ordinary characters, and the
    // empty text is valid.
    const ValidityCase cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},            // U+20AC
        {"\xF0\x9F\x8E\x99", true},        // U+1F399
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\xEF\xBB\xBF", true},            // byte-order mark is a character
        {"\xC0\x80", false},               // overlong NUL
        {"\xC1\xBF", false},               // overlong
        {"\xE0\x80\x80", false},           // overlong three-byte
        {"\xED\xA0\x80", false},           // surrogate U+D800
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xF5\x80\x80\x80", false},       // no such lead byte
        {"\x80", false},                   // lone continuation
        {"\xC3", false},                   // cut short
        {"\xE2\x82", false},               // cut short
        {"a\xFF" "b", false},
        {std::string_view("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(Utf8, ValidatorAcceptsCharactersSplitAcrossPieces) {
    const std::string text = "a\xF0\x9F\x8E\x99z\xC3\xA9";
    // The cuts run from 0 to all 8 bytes, so some land inside the four-byte and two-byte
    // characters. The validator must carry the partial character from one feed to the next.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Validator validator;
        validator.feed(std::string_view(text).substr(0, cut));
        validator.feed(std::string_view(text).substr(cut));
        EXPECT_TRUE(validator.finish()) << "cut at " << cut;
    }
    Utf8Validator unfinished;
    // feed answers true while the bytes so far could still begin a valid text. Only finish notices
    // that the four-byte character never completed.
    EXPECT_TRUE(unfinished.feed("ok\xF0\x9F"));
    EXPECT_FALSE(unfinished.finish());
    Utf8Validator broken;
    // Once a feed meets bytes that can never be valid, later feeds of plain ASCII and finish stay
    // false.
    EXPECT_FALSE(broken.feed("\xED\xA0"));
    EXPECT_FALSE(broken.feed("abc"));
    EXPECT_FALSE(broken.finish());
}

struct LossyCase {
    std::string_view bytes;
    std::string_view want;
};

TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
    // A sequence cut short gives one replacement for all its bytes. When a lead byte can start no
    // valid sequence, or a following byte is outside the range its lead allows, each byte is
    // replaced on its own, as in the overlong and surrogate cases. The byte after a cut sequence
    // is kept.
    const LossyCase cases[] = {
        {"valid \xC3\xA9", "valid \xC3\xA9"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                     // a real U+FFFD stays one
        {"a\xF0\x9F\x8E" "b", "a\xEF\xBF\xBD" "b"},           // cut four-byte: one replacement
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // each byte ill-formed on its own
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x90\x80\x41", "\xEF\xBF\xBD\x41"},
        {"x\xFF", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.want) << testing::PrintToString(std::string(c.bytes));
        // Every lossy result must itself pass the validator.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    }
}

TEST(Utf8, AppendEncodesAndReplacesWhatIsNoCharacter) {
    std::string out;
    append_utf8(out, U'A');
    append_utf8(out, 0xE9);
    append_utf8(out, 0x20AC);
    append_utf8(out, 0x1F399);
    // A surrogate and a value above U+10FFFF are not characters, so each becomes the three bytes
    // of U+FFFD: the last six bytes of the expected text.
    append_utf8(out, 0xD800);
    append_utf8(out, 0x110000);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pallorin
