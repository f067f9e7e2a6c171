// The turn rule over single lines and whole outputs, and the best-overlap choice of a label.

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>
#include <vector>

#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

// Checks how parse_speaker_turns reads diarization output and how best_overlap_label picks a label
// for a segment. A turn line holds a start time, a single "--", an end time and a label. Times in
// seconds become truncated milliseconds, and negative times clamp to 0. A speaker_N label with N
// up to the unsigned 32-bit maximum becomes N+1 in decimal, and any other label is kept trimmed.
// Whole outputs yield their valid lines in order and skip every other line, while overlap cases
// expect the largest positive overlap, with ties going to the earlier turn.
struct LineCase {
    std::string line;
    std::optional<SpeakerTurn> want;
};

// Names the case in test listings.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class TurnLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TurnLineTest, ParsesOrSkips) {
    const auto& c = GetParam();
    auto turns = parse_speaker_turns(c.line);
    if (!c.want) {
        // The streamed message is only evaluated when the expectation fails, so turns.front() runs
        // only when the result is non-empty.
        EXPECT_TRUE(turns.empty()) << "line: " << c.line << " gave label " << turns.front().label;
        return;
    }
    // ASSERT ends the test on a wrong count, so the next line never reads front() from an empty
    // vector.
    ASSERT_EQ(turns.size(), 1u) << "line: " << c.line;
    EXPECT_EQ(turns.front(), *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TurnLineTest,
    ::testing::Values(
        LineCase{"0.318 -- 6.865 speaker_00", SpeakerTurn{"1", 318, 6865}},
        LineCase{"0.000 -- 2.500 speaker_02", SpeakerTurn{"3", 0, 2500}},
        LineCase{"1 -- 2 speaker_07", SpeakerTurn{"8", 1000, 2000}},
        LineCase{"  \t1.0--2.0\tspeaker_1 \r", SpeakerTurn{"2", 1000, 2000}},
        LineCase{"1.0 -- 2.0 speaker_+4", SpeakerTurn{"5", 1000, 2000}},
        LineCase{"+1.0 -- +2.0 speaker_0", SpeakerTurn{"1", 1000, 2000}},
        // The largest unsigned 32-bit number still counts; one more is an ordinary label.
        LineCase{"1 -- 2 speaker_4294967295", SpeakerTurn{"4294967296", 1000, 2000}},
        LineCase{"1 -- 2 speaker_4294967296", SpeakerTurn{"speaker_4294967296", 1000, 2000}},
        LineCase{"1 -- 2 speaker_", SpeakerTurn{"speaker_", 1000, 2000}},
        LineCase{"1 -- 2 speaker_x", SpeakerTurn{"speaker_x", 1000, 2000}},
        LineCase{"1 -- 2 speaker_-1", SpeakerTurn{"speaker_-1", 1000, 2000}},
        LineCase{"1 -- 2 Alice and Bob ", SpeakerTurn{"Alice and Bob", 1000, 2000}},
        // Negative times are cut to 0; milliseconds are truncated, not rounded.
        LineCase{"-1.5 -- 0.0009 speaker_0", SpeakerTurn{"1", 0, 0}},
        LineCase{"0.0019 -- 1.9999 speaker_0", SpeakerTurn{"1", 1, 1999}},
        // The label is everything after the end field, spaces inside kept.
        LineCase{"1 -- 2   speaker_0   extra", SpeakerTurn{"speaker_0   extra", 1000, 2000}},
        // Only the first "--" separates; the end field then holds the second one.
        LineCase{"1 -- 2 -- speaker_0", SpeakerTurn{"-- speaker_0", 1000, 2000}},
        LineCase{"3.0 -- 2.0 speaker_1", std::nullopt},
        LineCase{"2.0 -- 2.0 speaker_1", std::nullopt},
        LineCase{"x -- y speaker_1", std::nullopt},
        LineCase{"1.0 -- 2.0", std::nullopt},
        LineCase{"1.0 -- 2.0   ", std::nullopt},
        LineCase{"1.0 --", std::nullopt},
        LineCase{"1.0 -- 2.0s speaker_0", std::nullopt},
        LineCase{"nan -- 2.0 speaker_0", std::nullopt},
        LineCase{"1.0 - 2.0 speaker_0", std::nullopt},
        LineCase{"Started diarization", std::nullopt},
        LineCase{"", std::nullopt}));

// CRLF and LF endings both work, and progress text, invalid UTF-8 bytes and a final line without a
// newline do not disturb the order; speaker_00 maps to "1" each time it appears.
TEST(SpeakerTurnsTest, KeepsTurnsInOrderAcrossLinesAndSkipsTheRest) {
    std::string output =
        "Loading model…\r\n"
        "0.318 -- 6.865 speaker_00\r\n"
        "progress: 50%\n"
        "6.900 -- 9.100 speaker_01\n"
        "\xff\xfe broken bytes\n"
        "9.200 -- 10.000 speaker_00";
    std::vector<SpeakerTurn> want{{"1", 318, 6865}, {"2", 6900, 9100}, {"1", 9200, 10000}};
    EXPECT_EQ(parse_speaker_turns(output), want);
}

// One overlap scenario; want is nullopt when no turn may be chosen, as when turns only touch the
// segment or the list is empty.
struct OverlapCase {
    const char* name;
    Segment segment;
    std::vector<SpeakerTurn> turns;
    std::optional<std::string> want;
};

// Names the case in test listings.
void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class BestOverlapTest : public ::testing::TestWithParam<OverlapCase> {};

// Example: segment 1000–5000 overlaps turn "1" (0–2000) by 1000 and turn "2" (2000–6000) by 3000,
// so "2" wins; for segment 1000–3400 both turns overlap by 1200, and the earlier "1" is kept.
TEST_P(BestOverlapTest, ChoosesTheLargestOverlap) {
    const auto& c = GetParam();
    EXPECT_EQ(best_overlap_label(c.segment, c.turns), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BestOverlapTest,
    ::testing::Values(
        OverlapCase{"larger overlap wins", Segment{1000, 5000, "", ""}, {{"1", 0, 2000}, {"2", 2000, 6000}}, "2"},
        OverlapCase{"equal overlaps keep the earlier turn",
                    Segment{1000, 3400, "", ""},
                    {{"1", 0, 2200}, {"2", 2200, 9000}},
                    "1"},
        OverlapCase{"a later larger turn still wins", Segment{0, 10000, "", ""}, {{"2", 0, 1000}, {"1", 1000, 9000}},
                    "1"},
        OverlapCase{"touching is no overlap", Segment{2000, 3000, "", ""}, {{"1", 0, 2000}, {"2", 3000, 4000}},
                    std::nullopt},
        OverlapCase{"no turns", Segment{0, 1000, "", ""}, {}, std::nullopt},
        OverlapCase{"segment inside a turn", Segment{1500, 1600, "", ""}, {{"7", 1000, 2000}}, "7"}),
    [](const auto& info) {
        // gtest parameter names may hold only letters, digits and underscores, so every other
        // character, such as the spaces in "no turns", becomes '_'; the unsigned char cast keeps
        // isalnum defined for bytes above 127.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace pallorin
