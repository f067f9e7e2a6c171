#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "recorder_host/protocol.hpp"

namespace pallorin {
namespace {

// Each accepted line is checked through the payload it becomes, which shows every field.
struct ParseCase {
    std::string line;
    std::string payload;  // empty: the line is not an Event
};

TEST(RecorderEventParse, AcceptsEveryKindAndRefusesWhatIsNotExactlyOneEvent) {
    const std::vector<ParseCase> cases = {
        {R"({"event":"ready"})", R"({"event":"ready"})"},
        {R"({"event":"pong"})", R"({"event":"pong"})"},
        {R"({"event":"started","out_path":"/r/a.wav","sources":["mic","system"]})",
         R"({"event":"started","out_path":"/r/a.wav","sources":["mic","system"]})"},
        {R"({"event":"started","out_path":"","sources":[]})", R"({"event":"started","out_path":"","sources":[]})"},
        {R"({"event":"level","rms":0.125,"peak":0.5})", R"({"event":"level","rms":0.125,"peak":0.5})"},
        // Integers are numbers too, and come back in the float form.
        {R"({"event":"level","rms":0,"peak":1})", R"({"event":"level","rms":0.0,"peak":1.0})"},
        // Read as a 32-bit float, written in its shortest form.
        {R"({"event":"level","rms":0.1000000001,"peak":-0.3})", R"({"event":"level","rms":0.1,"peak":-0.3})"},
        {R"({"event":"warning","message":"Low volume."})", R"({"event":"warning","message":"Low volume."})"},
        {R"({"event":"source_lost","source":"system","message":"gone"})",
         R"({"event":"source_lost","source":"system","message":"gone"})"},
        {R"({"event":"stopped","out_path":"/r/a.wav","duration_ms":18446744073709551615,"sample_rate":16000,"channels":65535,"bytes":44})",
         R"({"event":"stopped","out_path":"/r/a.wav","duration_ms":18446744073709551615,"sample_rate":16000,"channels":65535,"bytes":44})"},
        {R"({"event":"error","message":"Nothing is recording."})", R"({"event":"error","message":"Nothing is recording."})"},
        // Keys in any order, unknown keys dropped, white space around the object.
        {"  {\"message\":\"m\",\"extra\":[1,{}],\"event\":\"warning\"} \t\r\n", R"({"event":"warning","message":"m"})"},
        {R"({"sources":["mic"],"event":"started","out_path":"x"})", R"({"event":"started","out_path":"x","sources":["mic"]})"},
        // Escapes are read and written back as JSON needs them.
        {R"({"event":"error","message":"a\"b\\c\nd\u0001é"})", "{\"event\":\"error\",\"message\":\"a\\\"b\\\\c\\nd\\u0001é\"}"},

        {"", ""},
        {"   ", ""},
        {"not json", ""},
        {R"(["ready"])", ""},
        {R"("ready")", ""},
        {R"({"event":"bogus"})", ""},
        {R"({"event":"Ready"})", ""},
        {R"({"event":1})", ""},
        {R"({"kind":"ready"})", ""},
        {R"({"event":"ready"} x)", ""},
        {R"({"event":"ready"}{"event":"pong"})", ""},
        {R"({"event":"ready","event":"pong"})", ""},
        {R"({"event":"level","rms":null,"peak":0.5})", ""},
        {R"({"event":"level","rms":"0.1","peak":0.5})", ""},
        {R"({"event":"level","rms":0.1})", ""},
        {R"({"event":"warning"})", ""},
        {R"({"event":"warning","message":7})", ""},
        {R"({"event":"started","out_path":"x","sources":["mic","speaker"]})", ""},
        {R"({"event":"started","out_path":"x","sources":"mic"})", ""},
        {R"({"event":"started","out_path":"x","sources":[0]})", ""},
        {R"({"event":"started","sources":["mic"]})", ""},
        {R"({"event":"source_lost","source":"Mic","message":"m"})", ""},
        {R"({"event":"stopped","out_path":"x","duration_ms":5,"sample_rate":16000,"channels":65536,"bytes":44})", ""},
        {R"({"event":"stopped","out_path":"x","duration_ms":-5,"sample_rate":16000,"channels":1,"bytes":44})", ""},
        {R"({"event":"stopped","out_path":"x","duration_ms":5.0,"sample_rate":16000,"channels":1,"bytes":44})", ""},
        {R"({"event":"stopped","out_path":"x","duration_ms":5,"sample_rate":4294967296,"channels":1,"bytes":44})", ""},
        {R"({"event":"stopped","out_path":"x","duration_ms":18446744073709551616,"sample_rate":1,"channels":1,"bytes":44})", ""},
        {R"({"event":"stopped","out_path":"x","duration_ms":5,"sample_rate":16000,"channels":1})", ""},
    };
    for (const auto& c : cases) {
        auto event = parse_recorder_event(c.line);
        if (c.payload.empty()) {
            EXPECT_FALSE(event.has_value()) << c.line;
            continue;
        }
        ASSERT_TRUE(event.has_value()) << c.line;
        EXPECT_EQ(recorder_event_payload(*event), c.payload) << c.line;
    }
}

TEST(RecorderEventParse, KindFollowsTheTag) {
    struct Case {
        std::string line;
        EventKind kind;
    };
    const std::vector<Case> cases = {
        {R"({"event":"ready"})", EventKind::Ready},
        {R"({"event":"pong"})", EventKind::Pong},
        {R"({"event":"started","out_path":"","sources":[]})", EventKind::Started},
        {R"({"event":"level","rms":0,"peak":0})", EventKind::Level},
        {R"({"event":"warning","message":""})", EventKind::Warning},
        {R"({"event":"source_lost","source":"mic","message":""})", EventKind::SourceLost},
        {R"({"event":"stopped","out_path":"","duration_ms":0,"sample_rate":0,"channels":0,"bytes":0})", EventKind::Stopped},
        {R"({"event":"error","message":""})", EventKind::Error},
    };
    for (const auto& c : cases) {
        auto event = parse_recorder_event(c.line);
        ASSERT_TRUE(event.has_value()) << c.line;
        EXPECT_EQ(event_kind(*event), c.kind) << c.line;
    }
}

TEST(RecorderEventPayload, WritesFloatsThatAreNotFiniteAsNullAndRepairsBadText) {
    struct Case {
        Event event;
        std::string payload;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {Event{Event::Level{std::nanf(""), inf}}, R"({"event":"level","rms":null,"peak":null})"},
        {Event{Event::Level{-0.0f, 1e-7f}}, R"({"event":"level","rms":-0.0,"peak":1e-07})"},
        {Event{Event::Level{3.4028235e38f, 16777216.0f}}, R"({"event":"level","rms":3.4028235e+38,"peak":16777216.0})"},
        // Text that is not UTF-8 never makes the payload invalid JSON.
        {Event{Event::Warning{"bad \xff byte"}}, "{\"event\":\"warning\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
        {Event{Event::SourceLost{Source::Mic, ""}}, R"({"event":"source_lost","source":"mic","message":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(recorder_event_payload(c.event), c.payload);
}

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
        if (c.sources.empty()) {
            ASSERT_FALSE(sources.has_value());
            EXPECT_EQ(sources.error(), "Choose the microphone, system audio, or both.");
            continue;
        }
        ASSERT_TRUE(sources.has_value());
        EXPECT_EQ(*sources, c.sources);
    }
}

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
