#pragma once
// A process that is expected to end by itself, as a recorder does once its input or its output
// has ended: it is given a while, then killed, then waited for a bounded while more. Nothing here
// reaps it; whoever owns it collects its status.

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace pallorin {

// A killed process is gone within moments; past this nobody waits for it any more.
inline constexpr std::chrono::seconds kKilledProcessWait{2};

// Polls `gone` until it holds. One that still runs `linger` after the call is given to `kill`,
// then polled for kKilledProcessWait more. True once `gone` held. Both callbacks may take a lock
// that the owner also takes to reap the process, so `kill` can check once more under it that the
// process id is still the one meant before it signals it.
bool wait_then_end(std::chrono::milliseconds linger, const std::function<bool()>& gone,
                   const std::function<void()>& kill);

// The same for a process known by its id alone: it is sent SIGKILL unless `gone` holds by then.
bool wait_then_end(pid_t pid, std::chrono::milliseconds linger, const std::function<bool()>& gone);

}  // namespace pallorin
