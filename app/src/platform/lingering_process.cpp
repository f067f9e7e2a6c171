/*
 * Polls for a process's end every 10 ms against a deadline: first for the linger time, then, after
 * kill, for kKilledProcessWait more.
 */
#include "platform/lingering_process.hpp"

#include <signal.h>

#include <thread>

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGonePoll = std::chrono::milliseconds(10);

bool wait_gone_until(Clock::time_point deadline, const std::function<bool()>& gone) {
    while (!gone()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kGonePoll);
    }
    return true;
}

}  // namespace

bool wait_then_end(std::chrono::milliseconds linger, const std::function<bool()>& gone,
                   const std::function<void()>& kill) {
    if (wait_gone_until(Clock::now() + linger, gone)) return true;
    kill();
    return wait_gone_until(Clock::now() + kKilledProcessWait, gone);
}

bool wait_then_end(pid_t pid, std::chrono::milliseconds linger, const std::function<bool()>& gone) {
    return wait_then_end(linger, gone, [&] {
        // Only a positive id is signalled, since kill with 0 or a negative id reaches a process
        // group; gone is checked once more just before.
        if (pid > 0 && !gone()) ::kill(pid, SIGKILL);
    });
}

}  // namespace pallorin
