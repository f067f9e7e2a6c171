#pragma once
// The host's half of the recorder protocol: the command lines it writes and the page's list of
// source names it turns into Sources. Events, their reader and their writer are shared with the
// recorder.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/recorder_protocol.hpp"

namespace pallorin {

// A command to the recorder: "rec_start" with sources and out_path, or "rec_stop" alone.
struct Command {
    std::string cmd;
    std::optional<std::vector<Source>> sources;
    std::optional<std::string> out_path;
};

// The command as one compact JSON object, keys "cmd", "sources", "out_path" in that order,
// absent fields left out; no line end.
std::string recorder_command_line(const Command& command);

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
