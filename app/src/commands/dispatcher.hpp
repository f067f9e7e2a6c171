#pragma once
// The one entry for every command from the page: match the name, take the arguments, run the
// command to completion on the calling thread, answer one JSON value or one error text.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/json_text.hpp"

namespace pallorin {

using Answer = std::expected<nlohmann::ordered_json, std::string>;
// An answer whose value is already written as compact JSON text.
using AnswerText = std::expected<std::string, std::string>;
using CommandFn = Answer (*)(AppState& state, const nlohmann::json& args);
// `pieces`, when given, may receive the first elements of an array answer before it is done.
using CommandTextFn = AnswerText (*)(AppState& state, const nlohmann::json& args, const ArrayPieces* pieces);

// A command has one of the two bodies. A long answer (a listing of thousands of meetings) is
// written straight as text: building it as a JSON value first would cost more than the rest.
struct CommandEntry {
    std::string_view name;
    CommandFn run = nullptr;
    CommandTextFn run_text = nullptr;
};

// nullopt when the name is none of ours: the shell then reports an unknown command itself.
std::optional<Answer> invoke_handler(AppState& state, std::string_view name, const nlohmann::json& args);
// The same, with the answer as text: what a shell sends on. A shell that gives `pieces` can
// send a long array answer on in pieces while the command is still writing it.
std::optional<AnswerText> invoke_handler_text(AppState& state, std::string_view name, const nlohmann::json& args,
                                              const ArrayPieces* pieces = nullptr);

// The text a shell answers for a name that invoke_handler does not know.
std::string unknown_command_text(std::string_view name);

// The command groups, each defined beside its commands.
std::span<const CommandEntry> core_commands();      // settings, library, folders
std::span<const CommandEntry> recorder_commands();  // recorder_start, recorder_stop
std::span<const CommandEntry> media_commands();     // import_audio, download_whisper_model
std::span<const CommandEntry> transcription_commands();  // transcribe_file, model_inventory, start_processing
std::span<const CommandEntry> speaker_commands();        // ensure_speakers
std::span<const CommandEntry> engine_commands();         // ai_status, ai_*, summarize_meeting
std::span<const CommandEntry> runtime_commands();        // prepare_local_runtime

}  // namespace pallorin
