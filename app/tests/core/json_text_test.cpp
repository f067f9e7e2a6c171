/*
 * Checks that json_text writes exactly the same bytes as nlohmann's compact dump with ill-formed
 * UTF-8 replaced. It covers one mixed value in both ordered and plain json, a fixed list of
 * malformed byte sequences, and 20000 seeded random strings.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/json_text.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

// This is the reference writer: compact output (indent -1), non-ASCII left unescaped, and
// ill-formed UTF-8 replaced instead of thrown on.
std::string library_dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonText, SameBytesAsTheLibraryWriter) {
    const ordered_json value = {
        {"z", "first key stays first"},
        {"a", ordered_json::array({1, -2, 18446744073709551615ULL, 1.5, 0.1, 1e300, true, false, nullptr})},
        {"text", "quote \" backslash \\ controls \b\f\n\r\t \x01\x1f del \x7f é 😀"},
        {"nested", {{"empty", ordered_json::object()}, {"list", ordered_json::array()}}},
    };
    EXPECT_EQ(json_text(value), library_dump(value));
    // A plain json sorts its keys, so this compares against the default dump; that dump throws on
    // ill-formed UTF-8, which this value does not contain.
    EXPECT_EQ(json_text(nlohmann::json(value)), nlohmann::json(value).dump());
}

TEST(JsonText, IllFormedUtf8IsReplacedLikeTheLibraryDoes) {
    const char* cases[] = {"\xff", "a\xc3", "\xc3(", "\xe2\x82", "\xe2\x82(", "\xed\xa0\x80", "\xf0\x9f\x98",
                           "\xf4\x90\x80\x80", "\xc0\xaf", "\x80\x80", "\xe0\x80\xaf", "ok \xf0\x9f\x98\x80 \xfe end"};
    for (const char* text : cases) {
        EXPECT_EQ(json_text(ordered_json(text)), library_dump(ordered_json(text))) << text;
    }
    // Seed 7 draws the same strings on every run, so any failure reproduces.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) {
            // Mostly bytes that start or continue sequences, where the edge cases are.
            int b = byte(random);
            // Odd rounds take any byte, while even rounds force the top bit on.
            text += static_cast<char>(round % 2 ? b : 0x80 | (b & 0x7f));
        }
        // ASSERT stops at the first mismatch, and PrintToString shows the offending bytes escaped.
        ASSERT_EQ(json_text(ordered_json(text)), library_dump(ordered_json(text))) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace pallorin
