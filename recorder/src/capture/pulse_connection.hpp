#pragma once
// One connection to the sound server: a threaded main loop with its context. Every wait on the
// server is bounded, so a server that stops answering never hangs a recording.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <pulse/pulseaudio.h>

namespace pallorin {

inline constexpr std::chrono::milliseconds kServerWait{10'000};
inline constexpr std::string_view kServerSilent = "The sound server didn't answer in time.";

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

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }

    // Holds the main loop's lock; callbacks run under it, so holding it keeps them out.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection) : mainloop_(connection.mainloop_) {
            pa_threaded_mainloop_lock(mainloop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

    // With the lock held: waits until done() holds or the timeout passes; false on time-out.
    // Callbacks wake the waiter with signal().
    bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout = kServerWait);

    // With the lock held: waits for an operation to finish (or be cancelled), then unrefs it.
    // False when it didn't finish in time (it is cancelled then) or op is null.
    bool finish_locked(pa_operation* op, std::chrono::milliseconds timeout = kServerWait);

    void signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

    // The context's last error, as a failure.
    PulseFailure last_failure() const;

private:
    PulseConnection() = default;

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

}  // namespace pallorin
