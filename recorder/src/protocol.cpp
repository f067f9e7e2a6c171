/*
 * Turns one input line into a Command. scan_object_members splits the top-level object into raw
 * key and value text, only_member parses just the members a command needs, and parse_rec_start
 * checks their types. A missing, repeated, ill-formed or mistyped member, or an unknown cmd,
 * yields nothing rather than a partial command.
 */
#include "protocol.hpp"

#include "common/strict_json.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

// The one member named `key`, strictly parsed; nothing when it is missing, repeated or not
// well-formed. Members under any other key are never parsed, so they may hold anything JSON allows.
std::optional<ordered_json> only_member(const std::vector<RawMember>& members, std::string_view key) {
    const RawMember* found = nullptr;
    for (const auto& member : members) {
        if (member.key != key) continue;
        // A second match rejects the key even when both copies are identical.
        if (found != nullptr) return std::nullopt;
        found = &member;
    }
    if (found == nullptr) return std::nullopt;
    auto value = parse_strict_json(found->value);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<Source> parse_source(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    return source_from_name(value.get_ref<const std::string&>());
}

std::optional<Command> parse_rec_start(const std::vector<RawMember>& members) {
    const auto sources = only_member(members, "sources");
    const auto out_path = only_member(members, "out_path");
    if (!sources || !out_path) return std::nullopt;
    // An empty sources array passes this check; only the element types are tested below.
    if (!sources->is_array() || !out_path->is_string()) return std::nullopt;
    Command::RecStart start;
    start.sources.reserve(sources->size());
    for (const auto& element : *sources) {
        const auto source = parse_source(element);
        // A single element that is not a known source name rejects the whole command.
        if (!source) return std::nullopt;
        start.sources.push_back(*source);
    }
    start.out_path = out_path->get<std::string>();
    return Command{std::move(start)};
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
    const auto members = scan_object_members(line);
    if (!members) return std::nullopt;
    const auto cmd = only_member(*members, "cmd");
    if (!cmd || !cmd->is_string()) return std::nullopt;
    const auto& name = cmd->get_ref<const std::string&>();
    if (name == "rec_start") return parse_rec_start(*members);
    // rec_stop and ping read no other members, so any extra members are ignored.
    if (name == "rec_stop") return Command{Command::RecStop{}};
    if (name == "ping") return Command{Command::Ping{}};
    return std::nullopt;
}

}  // namespace pallorin
