// The command of the speaker tools: ensure_speakers.
#include <array>
#include <span>

#include "commands/dispatcher.hpp"
#include "core/app_log.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

// Handles ensure_speakers: it logs the request, then installs the speaker tools. Their error text
// becomes the command's failure, and success answers null.
constexpr const char* kRequestedLine = "Speaker tools requested from Settings.";

Answer ensure_speakers(AppState& state, const nlohmann::json&) {
    // Written before installing, so the request is logged even when installing fails.
    append_log(state.data_dir, kRequestedLine);
    auto installed = ensure_speaker_tools(state.shell, state.data_dir);
    if (!installed) return std::unexpected(installed.error());
    return nullptr;
}

constexpr std::array kSpeakerCommands{
    CommandEntry{"ensure_speakers", ensure_speakers},
};

}  // namespace

std::span<const CommandEntry> speaker_commands() { return kSpeakerCommands; }

}  // namespace pallorin
