/*
 * Builds the one-line JSON command the host writes to the recorder, and turns the page's list of
 * source names into Sources. requested_sources drives next_requested_source over a SourceCursor
 * until it answers nothing. The cursor's position and the shared error slot carry the state from
 * one call to the next.
 */
#include "recorder_host/protocol.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace pallorin {
namespace {

using nlohmann::ordered_json;

std::string json_text(const ordered_json& value) {
    // Writes compact output with no indentation, leaves non-ASCII text as UTF-8, and replaces
    // invalid UTF-8 with U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string recorder_command_line(const Command& command) {
    // ordered_json keeps keys in insertion order, which is what puts "cmd" before "sources" and
    // "out_path".
    ordered_json object = ordered_json::object();
    object["cmd"] = command.cmd;
    if (command.sources) {
        ordered_json names = ordered_json::array();
        for (Source s : *command.sources) names.push_back(source_name(s));
        object["sources"] = std::move(names);
    }
    if (command.out_path) object["out_path"] = *command.out_path;
    return json_text(object);
}

std::optional<Source> next_requested_source(SourceCursor& cursor, std::optional<std::string>& error) {
    if (cursor.next >= cursor.names.size()) return std::nullopt;
    const std::string& name = cursor.names[cursor.next++];
    auto source = source_from_name(name);
    if (!source) {
        error = std::string(kChooseSources);
        // Moving the cursor to the end makes every later call answer nothing, so no name after the
        // bad one is read; this call's empty answer already ends the caller's loop.
        cursor.next = cursor.names.size();
    }
    return source;
}

std::expected<std::vector<Source>, std::string> requested_sources(std::span<const std::string> names) {
    SourceCursor cursor{names};
    std::optional<std::string> error;
    std::vector<Source> sources;
    while (auto source = next_requested_source(cursor, error)) sources.push_back(*source);
    // The error is tested before emptiness, so a partial list is never returned. For example,
    // {"mic", "x"} pushes mic and then fails as a whole.
    if (error) return std::unexpected(std::move(*error));
    // Reached for an empty input: no name was bad, but there is nothing to record.
    if (sources.empty()) return std::unexpected(std::string(kChooseSources));
    return sources;
}

}  // namespace pallorin
