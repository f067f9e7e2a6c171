/*
 * Tests LinearResampler, which converts to 16000 samples per second. It checks exact outputs at
 * three rates, how the interpolation is rounded, and that input cut into pieces gives the same
 * output as one call. It also compares the output with resample_by_the_rule, a per-sample
 * reference kept here, at ten input rates.
 */
#include "common/linear_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace pallorin {
namespace {

// A single process call on a fresh resampler. The tests that feed pieces compare against this
// result.
std::vector<float> resample(std::uint32_t rate, const std::vector<float>& input) {
    LinearResampler resampler(rate);
    std::vector<float> out;
    resampler.process(input, out);
    return out;
}

TEST(LinearResampler, SixteenKilohertzGivesOneOutputPerInput) {
    const std::vector<float> input = {0.25f, 0.5f, -1.0f, 0.75f, 0.0f};
    EXPECT_EQ(resample(16000, input), input);
}

// The step is 3. The first input passes, then pos counts 3, 2, 1, and at pos 1 the output equals
// the input itself. So the inputs at indexes 3 and 6 come out, and the 9.0 values never do.
TEST(LinearResampler, FortyEightKilohertzPassesTheFirstAndEveryThird) {
    const std::vector<float> input = {0.5f, 9.0f, 9.0f, -0.25f, 9.0f, 9.0f, 1.0f, 9.0f};
    EXPECT_EQ(resample(48000, input), (std::vector<float>{0.5f, -0.25f, 1.0f}));
}

// The step is 0.5, so each new input gives two outputs. With inputs 1 and then 3, the outputs are
// 0.5 and 1.0, then 2.0 and 3.0.
TEST(LinearResampler, EightKilohertzInterpolatesBetweenNeighbours) {
    EXPECT_EQ(resample(8000, {0.0f, 1.0f, 3.0f}), (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f}));
}

// The step is 2.75625. After the first input pos goes 2.75625, 1.75625, 0.75625, so out[1] lies
// between the third input and the fourth.
TEST(LinearResampler, ProductAndSumAreRoundedSeparately) {
    // 44.1 kHz: the third input is the first interpolated one, at pos 0.75625 rounded to f32.
    // Values where one rounding (fused, or in double) gives a different float.
    const float last = 1.0f / 1000.0f;
    const float x = -3.0f / 7.0f;
    const std::vector<float> out = resample(44100, {0.3f, 0.9f, last, x});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 0.3f);
    const float d = x - last;
    volatile float product = d * static_cast<float>(0.75625);  // volatile: no fused multiply-add
    EXPECT_EQ(out[1], last + product);
    EXPECT_EQ(out[1], -0.323863417f);
    // These two lines show that a fused multiply-add, or a double computation, would give a
    // different float than the resampler gives.
    EXPECT_NE(out[1], std::fmaf(d, static_cast<float>(0.75625), last));
    EXPECT_NE(out[1], static_cast<float>(static_cast<double>(last) + static_cast<double>(d) * 0.75625));
}

TEST(LinearResampler, PiecesGiveTheSameSamplesAsOneCall) {
    std::vector<float> input;
    for (int i = 0; i < 1000; ++i) input.push_back(static_cast<float>(i % 37) / 37.0f - 0.5f);
    for (const std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
        const std::vector<float> whole = resample(rate, input);
        LinearResampler resampler(rate);
        std::vector<float> pieces;
        // Pieces of 7 make the resampler carry pos and the last sample across calls.
        for (std::size_t at = 0; at < input.size(); at += 7) {
            const std::size_t n = std::min<std::size_t>(7, input.size() - at);
            resampler.process(std::span<const float>(input).subspan(at, n), pieces);
        }
        EXPECT_EQ(pieces, whole) << rate;
        // About 16000 outputs per second of input.
        const double expected = 1000.0 * 16000.0 / rate;
        // For example, 44100 gives about 1000 × 16000 / 44100 ≈ 362.8 outputs.
        EXPECT_NEAR(static_cast<double>(whole.size()), expected, 2.0) << rate;
    }
}

// The rule one input sample at a time, as the recordings define it.
std::vector<float> resample_by_the_rule(std::uint32_t rate, const std::vector<float>& input) {
    // pos is where the next output falls, counted from the previous input sample. A value of at
    // most 1 means the output lies between last and x.
    const double step = static_cast<double>(rate) / 16000.0;
    double pos = 0.0;
    float last = 0.0f;
    bool primed = false;
    std::vector<float> out;
    for (const float x : input) {
        if (!primed) {
            out.push_back(x);
            last = x;
            primed = true;
            pos = step;
            continue;
        }
        // When pos is above 1, this pair gives no output. pos only moves one input forward.
        if (pos <= 1.0) {
            const float d = x - last;
            for (;;) {
                // The product is rounded to float before the sum, as the resampler does it.
                volatile float product = d * static_cast<float>(pos);  // volatile: no fused multiply-add
                out.push_back(last + product);
                pos += step;
                if (pos > 1.0) break;
            }
        }
        pos -= 1.0;
        last = x;
    }
    return out;
}

TEST(LinearResampler, EverySampleAsTheRuleGivesItAtEveryRate) {
    std::mt19937 random(20250101);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    // Random piece sizes from 1 to 997 place call boundaries at many different points of the step.
    std::uniform_int_distribution<std::size_t> piece(1, 997);
    std::vector<float> input(48000);
    for (float& x : input) x = sample(random);
    for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u}) {
        LinearResampler resampler(rate);
        std::vector<float> out;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t n = std::min(piece(random), input.size() - at);
            resampler.process(std::span<const float>(input).subspan(at, n), out);
            at += n;
        }
        EXPECT_EQ(out, resample_by_the_rule(rate, input)) << rate;
    }
}

// A zero rate must end the process through the assertion whose text is matched.
TEST(LinearResamplerDeathTest, ZeroRateAsserts) {
    EXPECT_DEATH(LinearResampler(0), "assertion failed: input_rate > 0 && output_rate > 0");
}

}  // namespace
}  // namespace pallorin
