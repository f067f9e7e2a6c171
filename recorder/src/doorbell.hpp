#pragma once
// Wakes one waiting thread when something it watches changed: a chunk arrived, a source failed
// or the recording was told to stop. Every ring counts, so a ring that comes between reading the
// count and waiting is never missed.
//
// The count is the word a futex waits on: a wait is one system call, and a wait that ends at
// its deadline leaves no lock behind to hand over, as a condition variable's does.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace pallorin {

class Doorbell {
public:
    void ring() {
        rings_.fetch_add(1);
        futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }

    std::uint64_t rings() const { return rings_.load(); }

    // Waits until the count has moved past `seen` or the deadline has passed.
    void wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        const auto word = static_cast<std::uint32_t>(seen);
        const auto since_epoch = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const timespec until{static_cast<time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())};
        // The steady clock is CLOCK_MONOTONIC, the clock an absolute futex deadline is read on.
        while (rings_.load() == word && std::chrono::steady_clock::now() < deadline) {
            if (futex(FUTEX_WAIT_BITSET_PRIVATE, word, &until) != 0 && errno == ETIMEDOUT) return;
        }
    }

private:
    long futex(int op, std::uint32_t value, const timespec* until) {
        static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
        return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&rings_), op, value, until, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
    }

    std::atomic<std::uint32_t> rings_{0};
};

}  // namespace pallorin
