/*
 * Tests the recorder's event lines. parse_recorder_event must accept exactly one well-formed event
 * of a known kind and refuse everything else. Accepted lines are checked by writing them back with
 * event_json, which fixes the field order, drops unknown keys and rewrites floats in their
 * shortest form. Other tests cover each variant's output, null for floats that are not finite,
 * replacement of invalid UTF-8, the escaping done by json_string_literal, and a writer-to-reader
 * round trip.
 */
#include "common/recorder_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace pallorin {
namespace {

// Each accepted line is checked through the payload it becomes, which shows every field.
struct ParseCase {
    std::string line;
    std::string payload;  // empty: the line is not an Event
};

TEST(RecorderEventParse, AcceptsEveryKindAndRefusesWhatIsNotExactlyOneEvent) {
    // The refused cases include a repeated key, text after the object, a tag in the wrong case,
    // wrong value types, and "speaker", which is no source. Integers that overflow their field are
    // refused too: channels 65536 exceeds 16 bits, sample_rate 4294967296 exceeds 32 bits, and
    // duration_ms 18446744073709551616 exceeds 64 bits. So are -5 and 5.0 where a whole number is
    // needed. The 64-bit maximum and 65535 channels are accepted.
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
    // An empty payload marks a line that must be refused. Any other line must write back to
    // exactly that text.
    for (const auto& c : cases) {
        auto event = parse_recorder_event(c.line);
        if (c.payload.empty()) {
            EXPECT_FALSE(event.has_value()) << c.line;
            continue;
        }
        ASSERT_TRUE(event.has_value()) << c.line;
        EXPECT_EQ(event_json(*event), c.payload) << c.line;
    }
}

// Each of the eight tags must map to its own kind, with every field at its smallest valid value.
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

// NaN and the infinities become null, -0.0 keeps its sign, and the byte 0xFF becomes EF BF BD, the
// UTF-8 replacement character.
TEST(EventJson, WritesFloatsThatAreNotFiniteAsNullAndRepairsBadText) {
    struct Case {
        Event event;
        std::string payload;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {Event{Event::Level{std::nanf(""), inf}}, R"({"event":"level","rms":null,"peak":null})"},
        {Event{Event::Level{-0.0f, 1e-7f}}, R"({"event":"level","rms":-0.0,"peak":1e-7})"},
        {Event{Event::Level{3.4028235e38f, 16777216.0f}}, R"({"event":"level","rms":3.4028235e38,"peak":16777216.0})"},
        // Text that is not UTF-8 never makes the payload invalid JSON.
        {Event{Event::Warning{"bad \xff byte"}}, "{\"event\":\"warning\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
        {Event{Event::SourceLost{Source::Mic, ""}}, R"({"event":"source_lost","source":"mic","message":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.payload);
}

struct EventCase {
    Event event;
    std::string_view want;
};

// The fields come out in a fixed order for each variant. Repeated sources keep their order and
// their repeats.
TEST(EventJson, WritesEveryVariantInFieldOrder) {
    const EventCase cases[] = {
        {Event{Event::Ready{}}, R"({"event":"ready"})"},
        {Event{Event::Pong{}}, R"({"event":"pong"})"},
        {Event{Event::Started{"/r/a.wav", {Source::Mic, Source::System, Source::Mic}}},
         R"({"event":"started","out_path":"/r/a.wav","sources":["mic","system","mic"]})"},
        {Event{Event::Level{0.0f, 0.0f}}, R"({"event":"level","rms":0.0,"peak":0.0})"},
        {Event{Event::Level{0.1f, -0.5f}}, R"({"event":"level","rms":0.1,"peak":-0.5})"},
        {Event{Event::Level{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}},
         R"({"event":"level","rms":null,"peak":null})"},
        {Event{Event::Level{1.0f, 0.14142136f}}, R"({"event":"level","rms":1.0,"peak":0.14142136})"},
        {Event{Event::Warning{"No microphone was found."}}, R"({"event":"warning","message":"No microphone was found."})"},
        {Event{Event::SourceLost{Source::System, "That source stopped delivering audio. Recording continues with the remaining source."}},
         R"({"event":"source_lost","source":"system","message":"That source stopped delivering audio. Recording continues with the remaining source."})"},
        {Event{Event::Stopped{"/r/a.wav", 1000, 16000, 2, 64044}},
         R"({"event":"stopped","out_path":"/r/a.wav","duration_ms":1000,"sample_rate":16000,"channels":2,"bytes":64044})"},
        {Event{Event::Stopped{"x", 18446744073709551615ull, 4294967295u, 65535, 0}},
         R"({"event":"stopped","out_path":"x","duration_ms":18446744073709551615,"sample_rate":4294967295,"channels":65535,"bytes":0})"},
        {Event{Event::Error{"Nothing is recording."}}, R"({"event":"error","message":"Nothing is recording."})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.want);
}

TEST(EventJson, EscapesStringsAsJsonRequires) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0\x01\x0B\x1F", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7F", "\"\x7F\""},                          // DEL is not escaped
        {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},  // non-ASCII as UTF-8 bytes
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},            // never ill-formed output
    };
    // PrintToString shows control bytes that a plain string would hide.
    for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.text), c.want) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(event_json(Event{Event::Error{"a\nb"}}), R"({"event":"error","message":"a\nb"})");
}

// The recorder writes these lines and the host reads them: no field may change on the way.
TEST(RecorderEventParse, ReadsBackEveryLineTheWriterWrites) {
    using namespace std::string_literals;
    // The s suffix keeps the zero byte and the text after it in the string. A plain literal would
    // end at the zero. The cases also cover the smallest subnormal and the largest finite float,
    // and the largest integer of each width.
    const Event events[] = {
        Event{Event::Ready{}},
        Event{Event::Pong{}},
        Event{Event::Started{"/r/caf\xC3\xA9 \"1\".wav", {Source::System, Source::Mic, Source::System}}},
        Event{Event::Started{"", {}}},
        Event{Event::Level{0.70710677f, -1.0f}},
        Event{Event::Level{1e-45f, 3.4028235e38f}},
        Event{Event::Warning{"tab\there\0nul / \x7F \xF0\x9F\x8E\xA4"s}},
        Event{Event::SourceLost{Source::Mic, "a\r\nb\x1F"}},
        Event{Event::Stopped{"x", 18446744073709551615ull, 4294967295u, 65535, 18446744073709551615ull}},
        Event{Event::Error{"\\\"\b\f"}},
    };
    for (const auto& event : events) {
        const std::string line = event_json(event);
        const auto back = parse_recorder_event(line);
        ASSERT_TRUE(back.has_value()) << line;
        // The same variant index shows the event kind survived. Equal written text then shows
        // every field survived, since event_json writes them all.
        EXPECT_EQ(back->value.index(), event.value.index()) << line;
        EXPECT_EQ(event_json(*back), line);
    }
}

}  // namespace
}  // namespace pallorin
