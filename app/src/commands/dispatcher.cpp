/*
 * Finds a command by name and runs it on the calling thread, turning any exception it throws into
 * an error answer. An entry has one of two bodies, a JSON value or ready text, and each entry
 * point adapts the other kind: text is parsed back into a value, and a value is written out as
 * text. A name found in no group gives nullopt, so the caller reports the unknown command itself.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <exception>

#include "core/json_text.hpp"

namespace pallorin {
namespace {

constexpr const char* kCommandFailed = "The command stopped unexpectedly: ";

const CommandEntry* find_command(std::string_view name) {
    // Groups are searched in this order, one linear pass per call, and the first entry with the
    // name wins; a name repeated in a later group is never reached.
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

// A command that throws has already marked any lock it held as broken; the page still gets
// one answer.
template <class Result, class Body>
Result run_guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        // The exception's own text follows the fixed prefix, so the page sees why the command
        // stopped.
        return Result(std::unexpect, std::string(kCommandFailed) + error.what());
    } catch (...) {
        return Result(std::unexpect, std::string(kCommandFailed) + "unknown error");
    }
}

}  // namespace

std::optional<Answer> invoke_handler(AppState& state, std::string_view name, const nlohmann::json& args) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return std::nullopt;
    return run_guarded<Answer>([&]() -> Answer {
        // A value body is preferred; otherwise the text body runs without pieces, since this
        // caller wants one whole value.
        if (entry->run != nullptr) return entry->run(state, args);
        auto text = entry->run_text(state, args, nullptr);
        if (!text) return std::unexpected(std::move(text.error()));
        // A parse failure throws and comes back through run_guarded as an error answer.
        return nlohmann::ordered_json::parse(*text);
    });
}

std::optional<AnswerText> invoke_handler_text(AppState& state, std::string_view name, const nlohmann::json& args,
                                              const ArrayPieces* pieces) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return std::nullopt;
    return run_guarded<AnswerText>([&]() -> AnswerText {
        // A text body is preferred and gets `pieces`, so a long array can go out while it is still
        // being written.
        if (entry->run_text != nullptr) return entry->run_text(state, args, pieces);
        auto value = entry->run(state, args);
        if (!value) return std::unexpected(std::move(value.error()));
        return json_text(*value);
    });
}

std::string unknown_command_text(std::string_view name) {
    return "Pallorin has no command named " + std::string(name) + ".";
}

}  // namespace pallorin
