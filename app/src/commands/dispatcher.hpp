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

namespace pallorin {

using Answer = std::expected<nlohmann::ordered_json, std::string>;
using CommandFn = Answer (*)(AppState& state, const nlohmann::json& args);

struct CommandEntry {
    std::string_view name;
    CommandFn run;
};

// nullopt when the name is none of ours: the shell then reports an unknown command itself.
std::optional<Answer> invoke_handler(AppState& state, std::string_view name, const nlohmann::json& args);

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
