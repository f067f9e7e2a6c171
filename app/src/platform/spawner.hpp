#pragma once
// The one thread that starts every child, and what a child does between its start and exec.
// Only ChildProcess (platform/process.hpp) starts programs through it.

#include <sys/types.h>

#include <array>
#include <mutex>
#include <set>

namespace pallorin {

// What the child does between its start and exec, all worked out before it starts: the child
// shares the program's memory until exec, so it only makes system calls, never allocates, locks
// or touches what the program's other threads use.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The descriptors that become standard input, output and error; -1 for /dev/null.
    std::array<int, 3> streams{-1, -1, -1};
    const char* cwd = nullptr;  // null: the program's own
    bool own_group = false;
    bool parent_death_signal = true;
    pid_t parent = -1;
    // Set by the child when a step before exec, or exec itself, fails.
    int error = 0;
};

// One start handed to the spawner thread, and its outcome: the child's pid, or the system's
// error number for the failed start (ECANCELED once the exit has begun).
struct SpawnRequest {
    ChildPlan plan;
    bool ends_with_program = false;
    bool outlives_program = false;
    bool done = false;
    pid_t pid = -1;
    int error = 0;
};

// Starts the child that the request plans on the spawner thread, and waits for the outcome.
void spawn_on_spawner_thread(SpawnRequest& request);

// The groups of the children that end with the program, and whether its exit has begun. The
// spawner checks and fills it in the same hold as each start, so the exit cannot come in between.
struct ProgramChildren {
    std::mutex mutex;
    std::multiset<pid_t> groups;
    bool ending = false;
};

// Never destroyed: children may still be let go on detached threads while the program ends.
ProgramChildren& program_children();

// The ways to close a range of descriptors, each the fallback of the one before it.
enum class DescriptorSweep {
    // close_range: one system call, from Linux 5.9 on.
    range_call,
    // Each descriptor that /proc/self/fd lists.
    listed,
    // Each number up to the descriptor limit, where /proc cannot be read.
    every_number,
};

// Closes every descriptor from `first` on, starting with the `start` way and falling back to the
// next when one fails. Safe in a child that shares the program's memory: system calls only, no
// allocation. Tests start from a later way to reach the fallbacks.
void close_descriptors_from(int first, DescriptorSweep start = DescriptorSweep::range_call);

}  // namespace pallorin
