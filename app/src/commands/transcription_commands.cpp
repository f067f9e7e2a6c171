// The commands of transcription and processing.
#include <span>

#include "commands/dispatcher.hpp"

namespace pallorin {

std::span<const CommandEntry> transcription_commands() { return {}; }

}  // namespace pallorin
