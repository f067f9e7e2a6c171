#pragma once
// Wakes one waiting thread when something it watches changed: a chunk arrived, a source failed
// or the recording was told to stop. Every ring counts, so a ring that comes between reading the
// count and waiting is never missed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pallorin {

class Doorbell {
public:
    void ring() {
        {
            std::lock_guard lock(mutex_);
            ++rings_;
        }
        rung_.notify_all();
    }

    std::uint64_t rings() const {
        std::lock_guard lock(mutex_);
        return rings_;
    }

    // Waits until the count has moved past `seen` or the deadline has passed.
    void wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        rung_.wait_until(lock, deadline, [&] { return rings_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable rung_;
    std::uint64_t rings_ = 0;
};

}  // namespace pallorin
