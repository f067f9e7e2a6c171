#pragma once
// The slot for the Ollama server that this program started itself. The preparation fills it;
// the exit callback empties it and stops that server. A server that was already running when
// the program started is never put here.

#include <optional>

#include "core/guarded.hpp"
#include "platform/process.hpp"

namespace pallorin {

inline constexpr const char* kLocalEngineLockFailed = "Engine lock failed.";

using LocalEngineSlot = Guarded<std::optional<ChildProcess>>;

// The process-wide slot, empty at start.
inline LocalEngineSlot LOCAL_ENGINE{kLocalEngineLockFailed};

// The exit steps: take the started server out of the slot (a broken lock is used all the
// same), kill its whole process group (a server that leads none: kill it unless its status was
// already collected), close its input, wait for it and close its other pipes.
void stop_local_engine();

}  // namespace pallorin
