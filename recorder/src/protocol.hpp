#pragma once
// The recorder protocol: one Command per line on standard input, one Event per line on standard
// output. The desktop program's host side speaks exactly this.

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

struct Command {
    struct RecStart {
        std::vector<Source> sources;  // in the order of the request, duplicates kept
        std::string out_path;
    };
    struct RecStop {};
    struct Ping {};
    std::variant<RecStart, RecStop, Ping> value;
};

// One line (without its line end) as a Command, or nothing when it is not exactly one.
std::optional<Command> parse_command(std::string_view line);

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

// The event as one compact JSON object, without the line end.
std::string event_json(const Event& event);

// A JSON string literal, quotes included: '"' and '\' escaped, \b \t \n \f \r by name, other
// characters below U+0020 as \u00xx (lower-case hex), everything else as its UTF-8 bytes.
std::string json_string_literal(std::string_view text);

}  // namespace pallorin
