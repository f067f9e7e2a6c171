#pragma once
// Taking a command's arguments from the page's JSON object. A required argument that is absent
// or null, or any argument of the wrong JSON type, ends the command with an error that names
// the argument and the command; the command's body does not run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pallorin {

std::expected<std::string, std::string> required_text(const nlohmann::json& args, std::string_view key,
                                                      std::string_view command);
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& args,
                                                                     std::string_view key,
                                                                     std::string_view command);
std::expected<bool, std::string> required_bool(const nlohmann::json& args, std::string_view key,
                                               std::string_view command);
// Absent or null counts as false.
std::expected<bool, std::string> optional_bool(const nlohmann::json& args, std::string_view key,
                                               std::string_view command);
std::expected<std::vector<std::string>, std::string> required_text_list(const nlohmann::json& args,
                                                                        std::string_view key,
                                                                        std::string_view command);
// A required JSON object, handed on as it is.
std::expected<nlohmann::json, std::string> required_object(const nlohmann::json& args, std::string_view key,
                                                           std::string_view command);
// A required JSON object or array, handed on as it is (set_settings reads either form).
std::expected<nlohmann::json, std::string> required_object_or_array(const nlohmann::json& args, std::string_view key,
                                                                    std::string_view command);

// How deep a command line from the page or a test may nest its values. Far beyond anything a
// command takes; past it the copies and writers of JSON, which recurse, would run off the stack.
inline constexpr int kMaxCommandNesting = 64;

// One command line, {"cmd":…, "args":{…}, …}, read with its nesting bounded: values nested
// deeper are left out. too_deep_argument names the argument under "args" that was cut (the
// text "args" when "args" itself is no object); too_deep_elsewhere marks a cut anywhere else.
struct CommandMessage {
    nlohmann::json value;  // discarded when the line is not JSON
    std::optional<std::string> too_deep_argument;
    bool too_deep_elsewhere = false;
};
CommandMessage parse_command_message(std::string_view text);

// The argument error for a value nested past kMaxCommandNesting.
std::string too_deep_text(std::string_view key, std::string_view command);

}  // namespace pallorin
