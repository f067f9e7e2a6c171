// The commands of the notes engine's commands.
#include <span>

#include "commands/dispatcher.hpp"

namespace pallorin {

std::span<const CommandEntry> engine_commands() { return {}; }

}  // namespace pallorin
