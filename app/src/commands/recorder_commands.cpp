#include "commands/dispatcher.hpp"

namespace pallorin {

// Filled in with recorder_start and recorder_stop.
std::span<const CommandEntry> recorder_commands() { return {}; }

}  // namespace pallorin
