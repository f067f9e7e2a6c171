// The commands of prepare_local_runtime.
#include <span>

#include "commands/dispatcher.hpp"

namespace pallorin {

std::span<const CommandEntry> runtime_commands() { return {}; }

}  // namespace pallorin
