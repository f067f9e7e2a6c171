// The commands of ensure_speakers.
#include <span>

#include "commands/dispatcher.hpp"

namespace pallorin {

std::span<const CommandEntry> speaker_commands() { return {}; }

}  // namespace pallorin
