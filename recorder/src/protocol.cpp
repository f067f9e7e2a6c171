#include "protocol.hpp"

#include "common/strict_json.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

std::optional<Source> parse_source(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    return source_from_name(value.get_ref<const std::string&>());
}

bool repeated(const JsonWithRepeats& parsed, std::string_view key) {
    for (const auto& k : parsed.repeated_top_level_keys) {
        if (k == key) return true;
    }
    return false;
}

std::optional<Command> parse_rec_start(const JsonWithRepeats& parsed) {
    if (repeated(parsed, "sources") || repeated(parsed, "out_path")) return std::nullopt;
    const ordered_json* sources = find_member(parsed.value, "sources");
    const ordered_json* out_path = find_member(parsed.value, "out_path");
    if (sources == nullptr || out_path == nullptr) return std::nullopt;
    if (!sources->is_array() || !out_path->is_string()) return std::nullopt;
    Command::RecStart start;
    start.sources.reserve(sources->size());
    for (const auto& element : *sources) {
        const auto source = parse_source(element);
        if (!source) return std::nullopt;
        start.sources.push_back(*source);
    }
    start.out_path = out_path->get<std::string>();
    return Command{std::move(start)};
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
    // Keys that the command does not use may repeat; the ones it reads may not.
    const auto parsed = parse_json_noting_repeats(line);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    if (repeated(*parsed, "cmd")) return std::nullopt;
    const ordered_json* cmd = find_member(parsed->value, "cmd");
    if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
    const auto& name = cmd->get_ref<const std::string&>();
    if (name == "rec_start") return parse_rec_start(*parsed);
    if (name == "rec_stop") return Command{Command::RecStop{}};
    if (name == "ping") return Command{Command::Ping{}};
    return std::nullopt;
}

}  // namespace pallorin
