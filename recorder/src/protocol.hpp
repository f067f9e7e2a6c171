#pragma once
// The recorder's half of the recorder protocol: one Command per line on standard input. Sources
// and the Event lines on standard output are shared with the desktop program's host.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/recorder_protocol.hpp"

namespace pallorin {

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

}  // namespace pallorin
