#pragma once
// The host's half of the recorder protocol: the command lines it writes and the event lines it
// reads, and the recorder-event payload each event becomes for the page.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pallorin {

enum class Source : std::uint8_t { Mic, System };

// One report of the recorder, with every field it carries.
struct Event {
    struct Ready {};
    struct Pong {};
    struct Started {
        std::string out_path;
        std::vector<Source> sources;
    };
    struct Level {
        float rms = 0;
        float peak = 0;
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
};

// The kinds in the order of Event's alternatives.
enum class EventKind : std::uint8_t { Ready, Pong, Started, Level, Warning, SourceLost, Stopped, Error };

EventKind event_kind(const Event& event);

// A command to the recorder: "rec_start" with sources and out_path, or "rec_stop" alone.
struct Command {
    std::string cmd;
    std::optional<std::vector<Source>> sources;
    std::optional<std::string> out_path;
};

// The command as one compact JSON object, keys "cmd", "sources", "out_path" in that order,
// absent fields left out; no line end.
std::string recorder_command_line(const Command& command);

// One output line (its line end already removed) as an Event; nothing when the line is not
// exactly one Event object.
std::optional<Event> parse_recorder_event(std::string_view line);

// The recorder-event payload, written anew from the parsed event.
std::string recorder_event_payload(const Event& event);

// Walks the page's list of source names. Each call answers the next Source, or nothing at the
// end of the list; a name other than "mic" or "system" ends the list and leaves the error text.
struct SourceCursor {
    std::span<const std::string> names;
    std::size_t next = 0;
};
std::optional<Source> next_requested_source(SourceCursor& cursor, std::optional<std::string>& error);

// The whole list as Sources, repetitions kept; an empty or invalid list answers kChooseSources.
std::expected<std::vector<Source>, std::string> requested_sources(std::span<const std::string> names);

inline constexpr std::string_view kChooseSources = "Choose the microphone, system audio, or both.";

}  // namespace pallorin
