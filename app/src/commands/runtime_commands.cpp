// The commands of prepare_local_runtime.
#include <array>
#include <span>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_log.hpp"
#include "core/settings.hpp"
#include "runtime/local_runtime.hpp"

namespace pallorin {
namespace {

// Handles the prepare_local_runtime command. It reads the required "summaries" flag, logs which
// kind of preparation was asked for, and stores the flag in the settings. It then calls
// ensure_local_runtime with the models named by the updated settings. Any failing step ends the
// command with its error text, and success answers null.
constexpr const char* kPrepareWithNotes = "Prepare requested: transcription and notes.";
constexpr const char* kPrepareWithoutNotes = "Prepare requested: transcription only.";

// Stores the user's choice of notes, then prepares everything that choice needs.
Answer prepare_local_runtime(AppState& state, const nlohmann::json& args) {
    auto summaries = required_bool(args, "summaries", "prepare_local_runtime");
    if (!summaries) return std::unexpected(summaries.error());
    const bool notes = *summaries;

    append_log(state.data_dir, notes ? kPrepareWithNotes : kPrepareWithoutNotes);
    // The settings are written before preparing, so the choice stays stored even when preparing
    // fails, and the models passed on are the ones the stored settings return.
    auto settings = update_settings(state.data_dir, [&](Settings& stored) { stored.summaries = notes; });
    if (!settings) return std::unexpected(settings.error());

    auto prepared = ensure_local_runtime(state.shell, state.data_dir, settings->llm_model, settings->whisper_model, notes);
    if (!prepared) return std::unexpected(prepared.error());
    return nullptr;
}

constexpr std::array kRuntimeCommands{
    CommandEntry{"prepare_local_runtime", prepare_local_runtime},
};

}  // namespace

std::span<const CommandEntry> runtime_commands() { return kRuntimeCommands; }

}  // namespace pallorin
