/*
 * Reads typed command arguments out of a request's "args" object and parses incoming command
 * lines. Each getter treats a missing key, a null value and a non-object args alike as absent. It
 * then either reports the argument as missing or returns a default, and it names the wanted type
 * when the value has the wrong one. parse_command_message cuts off nesting at kMaxCommandNesting
 * and records where the cut happened. The caller can then answer a too-deep argument with an error
 * naming it, and skip a line that is too deep elsewhere.
 */
#include "commands/args.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

std::string missing(std::string_view key, std::string_view command) {
    return "The command " + std::string(command) + " needs the argument " + std::string(key) + ".";
}

std::string mistyped(std::string_view key, std::string_view command, std::string_view wanted) {
    return "The argument " + std::string(key) + " of the command " + std::string(command) + " must be " +
           std::string(wanted) + ".";
}

// The value under `key`, or nullptr when it is absent or null.
const json* present(const json& args, std::string_view key) {
    // Args that are not an object, such as an array or a number, read as if every key were absent.
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    if (found == args.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

std::expected<std::string, std::string> required_text(const json& args, std::string_view key,
                                                      std::string_view command) {
    const json* value = present(args, key);
    // A null value counts as missing, just like an absent key.
    if (value == nullptr) return std::unexpected(missing(key, command));
    if (!value->is_string()) return std::unexpected(mistyped(key, command, "a text"));
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& args, std::string_view key,
                                                                     std::string_view command) {
    const json* value = present(args, key);
    // An absent or null value gives an empty optional, not an error.
    if (value == nullptr) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(mistyped(key, command, "a text"));
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<bool, std::string> required_bool(const json& args, std::string_view key, std::string_view command) {
    const json* value = present(args, key);
    if (value == nullptr) return std::unexpected(missing(key, command));
    if (!value->is_boolean()) return std::unexpected(mistyped(key, command, "true or false"));
    return value->get<bool>();
}

std::expected<bool, std::string> optional_bool(const json& args, std::string_view key, std::string_view command) {
    const json* value = present(args, key);
    // An absent or null value counts as false.
    if (value == nullptr) return false;
    if (!value->is_boolean()) return std::unexpected(mistyped(key, command, "true or false"));
    return value->get<bool>();
}

std::expected<std::vector<std::string>, std::string> required_text_list(const json& args, std::string_view key,
                                                                        std::string_view command) {
    const json* value = present(args, key);
    if (value == nullptr) return std::unexpected(missing(key, command));
    if (!value->is_array()) return std::unexpected(mistyped(key, command, "a list of texts"));
    std::vector<std::string> texts;
    texts.reserve(value->size());
    for (const auto& item : *value) {
        // One non-text item rejects the whole list, and the message names the list rather than the
        // item.
        if (!item.is_string()) return std::unexpected(mistyped(key, command, "a list of texts"));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::expected<json, std::string> required_object(const json& args, std::string_view key, std::string_view command) {
    const json* value = present(args, key);
    if (value == nullptr) return std::unexpected(missing(key, command));
    if (!value->is_object()) return std::unexpected(mistyped(key, command, "an object"));
    return *value;
}

std::expected<json, std::string> required_object_or_array(const json& args, std::string_view key,
                                                         std::string_view command) {
    const json* value = present(args, key);
    if (value == nullptr) return std::unexpected(missing(key, command));
    if (!value->is_object() && !value->is_array()) return std::unexpected(mistyped(key, command, "an object"));
    // Either form is returned as it is, and the caller tells them apart.
    return *value;
}

CommandMessage parse_command_message(std::string_view text) {
    CommandMessage message;
    std::string member;    // the current key of the outermost object
    std::string argument;  // the current key directly under "args"
    // nlohmann's depth counts open containers: keys of the outermost object arrive at depth 1 and
    // argument names directly under "args" at depth 2. Deeper keys leave both trackers unchanged.
    auto bound = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key) {
            if (depth == 1) member = parsed.get<std::string>();
            if (depth == 2 && member == "args") argument = parsed.get<std::string>();
            return true;
        }
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // Only opening an object or array can cross the limit; keys and scalar values always pass.
        if (!opens || depth < kMaxCommandNesting) return true;
        // Left out, and everything inside it with it.
        if (member == "args" && !message.too_deep_argument) {
            // When "args" itself opens at the limit, depth is 1 and the error names "args" as a
            // whole.
            message.too_deep_argument = depth >= 2 && !argument.empty() ? argument : std::string("args");
        } else if (member != "args") {
            message.too_deep_elsewhere = true;
        }
        // Returning false discards this value, but parsing goes on with the rest of the text.
        return false;
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing, which the
    // caller checks with is_discarded.
    message.value = json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
    return message;
}

std::string too_deep_text(std::string_view key, std::string_view command) {
    return "The argument " + std::string(key) + " of the command " + std::string(command) + " is nested too deeply.";
}

}  // namespace pallorin
