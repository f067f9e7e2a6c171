/*
 * Tests f32_text against a table of expected shortest texts, where non-finite values are written
 * as null and signed zero keeps its sign. It then checks 20000 random finite bit patterns: each
 * text must read back through strtof to the same bits, be accepted as JSON, and write its exponent
 * with no plus sign and no leading zero.
 */
#include "common/f32_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace pallorin {
namespace {

struct Case {
    float value;
    std::string_view want;
};

TEST(F32Text, ShortestFormsAndSpecialValues) {
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {-2.0f, "-2.0"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {0.2f, "0.2"},
        {-0.25f, "-0.25"},
        {0.70710677f, "0.70710677"},
        {16777216.0f, "16777216.0"},
        {1e-7f, "1e-7"},
        {-2.5e-10f, "-2.5e-10"},
        {3e38f, "3e38"},
        {1e10f, "1e10"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.want) << c.value;
}

TEST(F32Text, EveryTextReadsBackAsTheSameFloat) {
    // A fixed seed makes every run check the same values.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::uint32_t> bits;
    int checked = 0;
    while (checked < 20000) {
        const float value = std::bit_cast<float>(bits(random));
        // NaN and the infinities are written as null, which does not read back as a float.
        if (!std::isfinite(value)) continue;
        const std::string text = f32_text(value);
        char* end = nullptr;
        const float back = std::strtof(text.c_str(), &end);
        // The whole text must be consumed, so no trailing byte is ignored.
        ASSERT_EQ(*end, '\0') << text;
        // Comparing bits tells -0.0 from 0.0, which == would not.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
        ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        if (const auto e = text.find('e'); e != std::string::npos) {
            ASSERT_NE(text[e + 1], '+') << text;
            // For example, in "1e-7" position e+1 holds '-', so position e+2 must not be '0'.
            ASSERT_NE(text[text[e + 1] == '-' ? e + 2 : e + 1], '0') << text;
        }
        ++checked;
    }
    // Extremes of the range: subnormal, smallest normal, largest finite.
    for (const float v : {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}) {
        EXPECT_EQ(std::strtof(f32_text(v).c_str(), nullptr), v) << f32_text(v);
    }
}

}  // namespace
}  // namespace pallorin
