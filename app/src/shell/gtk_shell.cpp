/*
 * Builds the JSON messages the page receives and gives the core the folders fixed at construction
 * and the system opener. Answers already rendered as text are wrapped without being parsed again,
 * so a large listing is only extended in place, and events and answers all reach the page through
 * the one PageChannel, in posting order.
 */
#include "shell/gtk_shell.hpp"

#include "config/app_config.hpp"
#include "core/json_text.hpp"
#include "platform/app_folders.hpp"
#include "platform/opener.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

// Compact output, and invalid UTF-8 is replaced instead of throwing.
std::string dump(const auto& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A listing runs to megabytes: the head goes in front of the text it already is.
std::string wrap_value(long long id, std::string_view key, std::string value) {
    // With id 7, key ,"part": and value [1,2] the result is {"id":7,"part":[1,2]}.
    value.insert(0, "{\"id\":" + std::to_string(id) + std::string(key));
    value += '}';
    return value;
}

}  // namespace

std::expected<GtkShell::Folders, std::string> GtkShell::folders_from_environment() {
    return app_folders_from_environment(kAppConfig.identifier);
}

GtkShell::GtkShell(Folders folders, PageChannel& channel) : folders_(std::move(folders)), channel_(channel) {}

void GtkShell::emit_json(std::string_view event, std::string payload_json) {
    channel_.post(event_message(event, payload_json));
}

// These never fail: the folders were resolved once, before construction.
std::expected<std::filesystem::path, std::string> GtkShell::data_dir() const { return folders_.data_dir; }
std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() const { return folders_.resource_dir; }
std::expected<std::filesystem::path, std::string> GtkShell::executable_dir() const {
    return folders_.executable_dir;
}

std::expected<void, std::string> GtkShell::open_path(const std::string& path) { return open_with_system(path); }

std::string answer_message(long long id, const Answer& answer) {
    if (!answer) return answer_text_message(id, std::unexpected(answer.error()));
    return answer_text_message(id, json_text(*answer));
}

std::string answer_text_message(long long id, AnswerText answer) {
    if (!answer) {
        std::string message = "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":";
        // Only the error text is escaped as a JSON string; on the success side the value is taken
        // as JSON already.
        append_json_string(message, answer.error());
        message += '}';
        return message;
    }
    return wrap_value(id, ",\"ok\":true,\"value\":", std::move(*answer));
}

std::string answer_part_message(long long id, std::string part) { return wrap_value(id, ",\"part\":", std::move(part)); }

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string message = "{\"event\":" + dump(json(std::string(event))) + ",\"payload\":";
    // An empty payload becomes null, so the message stays valid JSON.
    message += payload_json.empty() ? std::string_view("null") : payload_json;
    message += '}';
    return message;
}

}  // namespace pallorin
