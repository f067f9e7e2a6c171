#pragma once
// What the recorder and the desktop program's host both know of the recorder protocol: the audio
// sources, the events the recorder reports (one JSON object per line on its standard output),
// the one writer of an event line and the strict reader of one. Each side keeps its own commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pallorin {

enum class Source : std::uint8_t { Mic = 0, System = 1 };

// "mic" or "system".
std::string_view source_name(Source source);

// The Source with exactly that name; nothing for any other text.
std::optional<Source> source_from_name(std::string_view name);

// One report of the recorder, with every field it carries.
struct Event {
    struct Ready {};
    struct Pong {};
    struct Started {
        std::string out_path;
        std::vector<Source> sources;
    };
    struct Level {
        float rms = 0.0f;
        float peak = 0.0f;
    };
    struct Warning {
        std::string message;
    };
    struct SourceLost {
        Source source = Source::Mic;
        std::string message;
    };
    struct Stopped {
        std::string out_path;
        std::uint64_t duration_ms = 0;
        std::uint32_t sample_rate = 0;
        std::uint16_t channels = 0;
        std::uint64_t bytes = 0;
    };
    struct Error {
        std::string message;
    };
    std::variant<Ready, Pong, Started, Level, Warning, SourceLost, Stopped, Error> value;

    bool is_started() const { return std::holds_alternative<Started>(value); }
    bool is_error() const { return std::holds_alternative<Error>(value); }
};

// The kinds in the order of Event's alternatives.
enum class EventKind : std::uint8_t { Ready, Pong, Started, Level, Warning, SourceLost, Stopped, Error };

EventKind event_kind(const Event& event);

// The event as one compact JSON object without the line end: "event" with the tag first, then
// the fields in the protocol's order; floats in their shortest form, null when not finite.
std::string event_json(const Event& event);

// A JSON string literal, quotes included: '"' and '\' escaped, \b \t \n \f \r by name, other
// characters below U+0020 as \u00xx (lower-case hex), everything else as its UTF-8 bytes.
// Ill-formed UTF-8 is repaired first, so the literal is always valid JSON.
std::string json_string_literal(std::string_view text);

// One event line (its line end already removed) as an Event; nothing when the line is not
// exactly one Event object: every field present with its type (a float takes any JSON number,
// an integer only one that fits its width), other keys ignored, no key repeated.
std::optional<Event> parse_recorder_event(std::string_view line);

}  // namespace pallorin
