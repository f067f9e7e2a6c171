#pragma once
// One connection to the sound server: a main loop on a thread of its own, with its context. Every
// wait on the server is bounded, so a server that stops answering never hangs a recording.
//
// While capture streams run, the loop wakes at most once per fragment period and then handles
// whatever every stream delivered meanwhile: two streams whose fragments arrive at different
// moments would otherwise wake it twice per period.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <pulse/pulseaudio.h>

#include "doorbell.hpp"

namespace pallorin {

inline constexpr std::chrono::milliseconds kServerWait{10'000};
inline constexpr std::string_view kServerSilent = "The sound server didn't answer in time.";
// The length of the fragments capture streams ask for, and so the loop's wake period while they run.
inline constexpr std::chrono::milliseconds kFragmentPeriod{20};
inline constexpr std::uint32_t kFragmentsPerSecond = 50;

// A failure of the server or of our wait on it: the server's error number (PA_ERR_TIMEOUT for a
// wait that ran out) and its text.
struct PulseFailure {
    int code = PA_ERR_UNKNOWN;
    std::string text;
};

PulseFailure pulse_failure(int code);

class PulseConnection {
public:
    // Connects without spawning a server, waiting at most `timeout` for the context to be ready.
    static std::expected<std::unique_ptr<PulseConnection>, PulseFailure> connect(
        std::chrono::milliseconds timeout = kServerWait);

    // The connection capture streams share: the live one when there is one, else a new one. All
    // streams of a recording then run their callbacks on one thread, which one paced wake serves.
    static std::expected<std::shared_ptr<PulseConnection>, PulseFailure> shared(
        std::chrono::milliseconds timeout = kServerWait);

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    // Never from the loop's own thread (a callback).
    ~PulseConnection();

    pa_context* context() const { return context_; }

    // Holds the loop's lock; callbacks run under it, so holding it keeps them out.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection) : mutex_(connection.mutex_) { mutex_.lock(); }
        ~Lock() { mutex_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::mutex& mutex_;
    };

    // With the lock held: waits until done() holds or the timeout passes; false on time-out.
    // Callbacks wake the waiter with signal().
    bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout = kServerWait);

    // With the lock held: waits for an operation to finish (or be cancelled), then unrefs it.
    // False when it didn't finish in time (it is cancelled then) or op is null.
    bool finish_locked(pa_operation* op, std::chrono::milliseconds timeout = kServerWait);

    void signal() { changed_.notify_all(); }

    // With the lock held: a capture stream starts or stops running on this connection. While one
    // runs the loop paces its wakes.
    void stream_running(bool running);

    // The context's last error, as a failure.
    PulseFailure last_failure() const;

private:
    using Clock = std::chrono::steady_clock;

    PulseConnection() = default;
    static int poll_with_pacing(pollfd* fds, unsigned long count, int timeout_ms, void* userdata);
    int poll_unlocked(pollfd* fds, unsigned long count, int timeout_ms);
    int paced_poll(pollfd* fds, unsigned long count, int timeout_ms, Clock::time_point entered);
    bool hurried() const;
    void run_loop();
    void stop_loop();

    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::thread thread_;

    // Held by the loop except while it polls or sleeps; Lock takes it.
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    // Cuts a paced sleep short: a waiter needs an answer now, or the loop must end.
    Doorbell hurry_;
    std::atomic<int> waiters_{0};
    std::atomic<bool> quitting_{false};
    int running_streams_ = 0;  // under mutex_
    Clock::time_point next_wake_{};  // only the loop's thread touches it
};

}  // namespace pallorin
