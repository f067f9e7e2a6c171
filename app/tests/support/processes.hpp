#pragma once
// Processes seen from a test: whether one still runs, waiting (bounded) for another process to
// bring something about, and running a case in a process of its own.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/proc_stat.hpp"

namespace pallorin::testing {

// The process's state letter ('R', 'S', 'Z', …), or nothing once it is gone.
inline std::optional<char> process_state(pid_t pid) {
    const auto stat = read_proc_stat(pid);
    if (!stat) return std::nullopt;
    return stat->state;
}

// Runs, and is not merely a zombie waiting to be reaped.
inline bool process_runs(pid_t pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

// Waits for a condition that another process brings about; false when the limit passed first.
// The limit is generous: it only keeps a broken case from waiting for ever.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The program's exit happens once in a process, and from then on no child starts: a case that
// takes it runs in a process of its own (this test program run again for that case alone),
// whose failures fail the case.
template <class Body>
void run_in_own_process(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace pallorin::testing
