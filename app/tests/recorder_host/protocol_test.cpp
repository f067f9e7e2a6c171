/*
 * Checks the recorder host's wire protocol. recorder_command_line turns a Command into one JSON
 * line. requested_sources, and the SourceCursor walked by next_requested_source, turn source names
 * into Source values. The tables pin the key order (cmd, sources, out_path), the escaping of
 * quotes and backslashes, and that absent optionals are left out. They also pin that an unknown
 * name refuses the whole list with one fixed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder_host/protocol.hpp"

namespace pallorin {
namespace {

// An empty sources vector still writes "sources":[], while std::nullopt drops the key. Duplicates
// keep their order. out_path is written for rec_stop too, so the field choice does not depend on
// cmd.
TEST(RecorderCommandLine, WritesKeysInOrderAndLeavesAbsentFieldsOut) {
    struct Case {
        Command command;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Command{"rec_start", std::vector{Source::Mic, Source::System}, "/data/recordings/2026-01-31-090507.wav"},
         R"({"cmd":"rec_start","sources":["mic","system"],"out_path":"/data/recordings/2026-01-31-090507.wav"})"},
        {Command{"rec_start", std::vector{Source::System, Source::Mic, Source::Mic}, "a \"b\"\\c"},
         R"({"cmd":"rec_start","sources":["system","mic","mic"],"out_path":"a \"b\"\\c"})"},
        {Command{"rec_stop", std::nullopt, std::nullopt}, R"({"cmd":"rec_stop"})"},
        {Command{"rec_start", std::vector<Source>{}, std::nullopt}, R"({"cmd":"rec_start","sources":[]})"},
        {Command{"rec_stop", std::nullopt, "x"}, R"({"cmd":"rec_stop","out_path":"x"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(recorder_command_line(c.command), c.line);
}

// Matching is exact: "Mic", a trailing space and the empty string are all refused. An empty name
// list is refused as well, with the same text.
TEST(RequestedSources, KeepsOrderAndRepetitionsAndRefusesOtherNames) {
    struct Case {
        std::vector<std::string> names;
        std::vector<Source> sources;  // empty: refused
    };
    const std::vector<Case> cases = {
        {{"mic"}, {Source::Mic}},
        {{"system", "mic"}, {Source::System, Source::Mic}},
        {{"mic", "mic"}, {Source::Mic, Source::Mic}},
        {{}, {}},
        {{"mic", "speaker"}, {}},
        {{"Mic"}, {}},
        {{"system "}, {}},
        {{""}, {}},
    };
    for (const auto& c : cases) {
        auto sources = requested_sources(c.names);
        // An empty expected list marks a refused case, which is why the empty input list must come
        // back as an error rather than as an empty success.
        if (c.sources.empty()) {
            ASSERT_FALSE(sources.has_value());
            EXPECT_EQ(sources.error(), "Choose the microphone, system audio, or both.");
            continue;
        }
        ASSERT_TRUE(sources.has_value());
        EXPECT_EQ(*sources, c.sources);
    }
}

// The cursor keeps its place between calls. After System it reaches "radio", sets the error and
// returns nullopt. The third call returns nullopt too, so "mic" after the bad name is never
// reached.
TEST(RequestedSources, CursorStopsAtTheFirstUnknownName) {
    const std::vector<std::string> names = {"system", "radio", "mic"};
    SourceCursor cursor{names};
    std::optional<std::string> error;
    EXPECT_EQ(next_requested_source(cursor, error), Source::System);
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(next_requested_source(cursor, error), std::nullopt);
    EXPECT_EQ(error, "Choose the microphone, system audio, or both.");
    EXPECT_EQ(next_requested_source(cursor, error), std::nullopt);
}

}  // namespace
}  // namespace pallorin
