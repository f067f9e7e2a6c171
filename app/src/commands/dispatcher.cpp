#include "commands/dispatcher.hpp"

#include <array>
#include <exception>

namespace pallorin {
namespace {

constexpr const char* kCommandFailed = "The command stopped unexpectedly: ";

const CommandEntry* find_command(std::string_view name) {
    const std::array groups = {core_commands(),          recorder_commands(), media_commands(),
                               transcription_commands(), speaker_commands(),  engine_commands(),
                               runtime_commands()};
    for (const auto& group : groups) {
        for (const auto& entry : group) {
            if (entry.name == name) return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<Answer> invoke_handler(AppState& state, std::string_view name, const nlohmann::json& args) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return std::nullopt;
    // A command that throws has already marked any lock it held as broken; the page still
    // gets one answer.
    try {
        return entry->run(state, args);
    } catch (const std::exception& error) {
        return Answer(std::unexpect, std::string(kCommandFailed) + error.what());
    } catch (...) {
        return Answer(std::unexpect, std::string(kCommandFailed) + "unknown error");
    }
}

std::string unknown_command_text(std::string_view name) {
    return "Pallorin has no command named " + std::string(name) + ".";
}

}  // namespace pallorin
