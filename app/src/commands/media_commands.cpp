#include "commands/dispatcher.hpp"

namespace pallorin {

// Filled in with import_audio and download_whisper_model.
std::span<const CommandEntry> media_commands() { return {}; }

}  // namespace pallorin
