/*
 * Checks the mixing helpers one rule at a time. mix_next_frame takes at most one value from each
 * active queue, averages what it took into the mixed value and puts the last value of each kind on
 * that kind's channel. A source that is behind only holds the mix back until another queue grows
 * past the threshold. mix_frames, given the count from frames_from_every_source, must match the
 * frame-by-frame results bit for bit. The tests for find_stalled_source, sample_to_i16, level_of
 * and replace_non_finite pin down their boundaries and their handling of non-finite input.
 */
#include "mixing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pallorin {
namespace {

// Builds a queue of n equal values. The default 0.5 lies inside the unit range, so clamping never
// changes it.
std::deque<float> queue_of(std::size_t n, float value = 0.5f) { return std::deque<float>(n, value); }

TEST(MixNextFrame, MeanOfTheSourcesWithEachKindOnItsChannel) {
    std::vector<std::deque<float>> pending = {{0.5f}, {-0.25f}, {0.1f}};
    const std::vector<Source> kinds = {Source::Mic, Source::System, Source::Mic};
    const std::vector<std::size_t> active = {0, 1, 2};
    const auto frame = mix_next_frame(pending, kinds, active, 1600);
    ASSERT_TRUE(frame);
    // The expected value is (0.5 - 0.25 + 0.1) / 3, about 0.1167, and is compared exactly. The mix
    // must therefore add the values in source order and divide by the count in float.
    EXPECT_EQ(frame->mixed, (0.5f + -0.25f + 0.1f) / 3.0f);
    EXPECT_EQ(frame->mic, 0.1f);  // a later source of the same kind replaces the earlier
    EXPECT_EQ(frame->system, -0.25f);
    // The first call took the only value from each queue, so all three queues are now empty and no
    // frame can be made.
    EXPECT_FALSE(mix_next_frame(pending, kinds, active, 1600));
}

TEST(MixNextFrame, ASourceThatIsBehindHoldsTheMixBackUpToTheThreshold) {
    const std::vector<Source> kinds = {Source::Mic, Source::System};
    const std::vector<std::size_t> both = {0, 1};
    struct Case {
        std::size_t mic;
        std::size_t system;
        std::size_t threshold;
        bool yields;
    };
    // A frame comes out when every active queue has a value, or when some queue holds more than
    // the threshold while another is empty. {0, 1601, 1600} yields because 1601 > 1600, while {0,
    // 1600, 1600} waits. {0, 1, 0} yields because 1 > 0. {0, 0, 0} has nothing to take.
    const Case cases[] = {
        {0, 0, 0, false},       {0, 1600, 1600, false}, {0, 1601, 1600, true}, {1, 0, 1600, false},
        {1600, 0, 1600, false}, {1601, 0, 1600, true},  {0, 1, 0, true},       {5, 5, 1600, true},
    };
    for (const auto& c : cases) {
        std::vector<std::deque<float>> pending = {queue_of(c.mic, 0.5f), queue_of(c.system, -0.5f)};
        const auto frame = mix_next_frame(pending, kinds, both, c.threshold);
        EXPECT_EQ(frame.has_value(), c.yields) << c.mic << " " << c.system << " " << c.threshold;
    }
    // A frame made while the microphone is behind carries only the system value; its channel is 0.
    std::vector<std::deque<float>> pending = {{}, queue_of(1601, -0.5f)};
    const auto frame = mix_next_frame(pending, kinds, both, 1600);
    ASSERT_TRUE(frame);
    // The mixed value is -0.5, not -0.25, so the average counts only the sources that gave a
    // value, not every active source.
    EXPECT_EQ(frame->mixed, -0.5f);
    EXPECT_EQ(frame->mic, 0.0f);
    EXPECT_EQ(frame->system, -0.5f);
    // Only one value was taken from the system queue, which leaves 1601 - 1 = 1600.
    EXPECT_EQ(pending[1].size(), 1600u);
}

TEST(MixNextFrame, InactiveSourcesAreLeftAlone) {
    std::vector<std::deque<float>> pending = {queue_of(3, 0.9f), queue_of(3, 0.2f)};
    const std::vector<Source> kinds = {Source::Mic, Source::System};
    const std::vector<std::size_t> only_system = {1};
    const auto frame = mix_next_frame(pending, kinds, only_system, 1600);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->mixed, 0.2f);
    EXPECT_EQ(frame->mic, 0.0f);
    // Queue 0 is not in the active list, so its three values stay queued.
    EXPECT_EQ(pending[0].size(), 3u);
    // An empty active list gives no frame, even with a threshold of 0.
    EXPECT_FALSE(mix_next_frame(pending, kinds, std::vector<std::size_t>{}, 0));
}

TEST(MixNextFrame, ValuesAreLimitedToUnitRange) {
    std::vector<std::deque<float>> pending = {{1.5f}, {0.9f}};
    const std::vector<Source> kinds = {Source::Mic, Source::System};
    const auto frame = mix_next_frame(pending, kinds, std::vector<std::size_t>{0, 1}, 1600);
    ASSERT_TRUE(frame);
    // Averaging comes before clamping: (1.5 + 0.9) / 2 = 1.2 is clamped to 1.0. Clamping first
    // would have given 0.95. The mic value of 1.5 is clamped on its own channel.
    EXPECT_EQ(frame->mixed, 1.0f);
    EXPECT_EQ(frame->mic, 1.0f);
    EXPECT_EQ(frame->system, 0.9f);
}

// Mixing a run of frames at once must give, bit for bit, what frame-by-frame mixing gives, also
// with values beyond full scale and with several sources of one kind.
TEST(MixFrames, SameFramesAsOneByOne) {
    struct Case {
        const char* name;
        std::vector<Source> kinds;
        std::vector<std::size_t> active;
    };
    const Case cases[] = {
        {"one microphone", {Source::Mic}, {0}},
        {"microphone and system", {Source::Mic, Source::System}, {0, 1}},
        {"system and microphone", {Source::System, Source::Mic}, {0, 1}},
        {"three, the later microphone wins", {Source::Mic, Source::System, Source::Mic}, {0, 1, 2}},
        {"an inactive source is left alone", {Source::Mic, Source::System, Source::System}, {0, 2}},
    };
    // A fixed seed makes every run mix the same values.
    std::uint32_t seed = 12345;
    auto next_value = [&] {
        // A linear congruential step. The top 24 bits of the state are scaled to [0, 1), then to
        // [-1.5, 1.5), so some values lie beyond full scale and exercise clamping.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 3.0f - 1.5f;
    };
    for (const Case& c : cases) {
        std::vector<std::deque<float>> one_by_one(c.kinds.size());
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            // Queue i gets 700 + 37·i values. The shortest therefore holds 700, and the longer
            // ones keep leftovers that both paths must leave in place.
            for (std::size_t n = 0; n < 700 + 37 * i; ++n) one_by_one[i].push_back(next_value());
        }
        auto at_once = one_by_one;
        // The count is the length of the shortest active queue. Here that is 700, because the
        // inactive third queue in the last case is not counted.
        const std::size_t count = frames_from_every_source(at_once, c.active);
        ASSERT_EQ(count, 700u) << c.name;
        MixedBlock block;
        mix_frames(at_once, c.kinds, c.active, count, block);
        ASSERT_EQ(block.mixed.size(), count) << c.name;
        for (std::size_t f = 0; f < count; ++f) {
            // The threshold of 1600 is above any queue length here (at most 774). So frame by
            // frame also mixes only while every active queue has data, which is the same rule the
            // bulk path uses.
            const auto frame = mix_next_frame(one_by_one, c.kinds, c.active, 1600);
            ASSERT_TRUE(frame) << c.name;
            ASSERT_EQ(block.mixed[f], frame->mixed) << c.name << " frame " << f;
            ASSERT_EQ(block.mic[f], frame->mic) << c.name << " frame " << f;
            ASSERT_EQ(block.system[f], frame->system) << c.name << " frame " << f;
        }
        // Both paths must consume exactly the same values and leave the same remainders.
        EXPECT_EQ(at_once, one_by_one) << c.name;
    }
    // An empty queue limits the count only if it is active. With no active source the count is 0.
    EXPECT_EQ(frames_from_every_source({{}, queue_of(4)}, std::vector<std::size_t>{1}), 4u);
    EXPECT_EQ(frames_from_every_source({{}, queue_of(4)}, std::vector<std::size_t>{0, 1}), 0u);
    EXPECT_EQ(frames_from_every_source({queue_of(4)}, std::vector<std::size_t>{}), 0u);
}

// find_stalled_source names an empty active source only when all of these hold: more than 8000
// frames have been mixed, the fullest active queue holds at least 16001 values, and at least two
// sources are active. Each case sits just on one side of one of these limits.
TEST(StallRule, ActsOnlyPastItsBoundaries) {
    const std::vector<std::size_t> both = {0, 1};
    struct Case {
        std::uint64_t frames;
        std::size_t first;
        std::size_t second;
        std::vector<std::size_t> active;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {8001, 0, 16001, both, 0},
        {8000, 0, 16001, both, std::nullopt},   // not before 8001 frames
        {8001, 0, 16000, both, std::nullopt},   // the fullest queue must hold 16001
        {8001, 0, 16001, {1}, std::nullopt},    // never with a single active source
        {8001, 16001, 0, both, 1},
        {8001, 0, 0, both, std::nullopt},
        {8001, 5, 16001, both, std::nullopt},   // nothing empty
        {1000000, 0, 20000, both, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::deque<float>> pending = {queue_of(c.first), queue_of(c.second)};
        EXPECT_EQ(find_stalled_source(pending, c.active, c.frames), c.want)
            << c.frames << " " << c.first << " " << c.second;
    }
    // The first empty active source in list order is the one that stalled.
    std::vector<std::deque<float>> three = {queue_of(16001), {}, {}};
    // The first empty active source in list order is reported. Here that is index 1.
    EXPECT_EQ(find_stalled_source(three, std::vector<std::size_t>{0, 1, 2}, 9000), 1u);
    // Index 1 is left out of the active list, so the empty index 2 is reported instead.
    EXPECT_EQ(find_stalled_source(three, std::vector<std::size_t>{0, 2}, 9000), 2u);
}

// sample_to_i16 clamps to [-1, 1], scales by 32767 and cuts toward zero, so 0.5 gives 16383.5 and
// then 16383. The negative limit is -32767, which keeps the range symmetric. NaN gives 0.
TEST(SampleConversion, LimitsScalesAndCutsTowardZero) {
    struct Case {
        float in;
        std::int16_t want;
    };
    const Case cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {1.5f, 32767},
        {-1.5f, -32767},  // -32768 never occurs
        {0.5f, 16383},    // 16383.5 cut toward zero
        {-0.5f, -16383},
        {0.2f, 6553},     // 6553.4
        {1.0f / 32767.0f, 1},
        {0.99999f, 32766},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_to_i16(c.in), c.want) << c.in;
}

TEST(Level, RmsAndPeakOfTheWrittenValues) {
    // With no values both results are 0 rather than the result of dividing by a zero count.
    const auto silent = level_of({});
    EXPECT_EQ(silent.rms, 0.0f);
    EXPECT_EQ(silent.peak, 0.0f);
    const std::vector<float> values = {0.5f, -0.5f, 0.5f, -0.5f};
    const auto level = level_of(values);
    // The squares are each 0.25, their mean is 0.25, and its square root is 0.5.
    EXPECT_EQ(level.rms, 0.5f);
    EXPECT_EQ(level.peak, 0.5f);
    const std::vector<float> mixed = {0.0f, -0.8f, 0.6f};
    const auto second = level_of(mixed);
    // The expected RMS repeats the same float steps so that the exact comparison holds.
    float sum = 0.0f;  // squares added in f32, in order
    for (const float v : mixed) sum += v * v;
    EXPECT_EQ(second.rms, std::sqrt(sum / 3.0f));
    EXPECT_EQ(second.peak, 0.8f);
}

TEST(Level, NonFiniteInputBecomesSilence) {
    std::vector<float> samples = {0.25f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), -1.0f};
    // replace_non_finite works in place. NaN and both infinities become 0, and finite values, -1.0
    // among them, are kept.
    replace_non_finite(samples);
    EXPECT_EQ(samples, (std::vector<float>{0.25f, 0.0f, 0.0f, 0.0f, -1.0f}));
}

}  // namespace
}  // namespace pallorin
