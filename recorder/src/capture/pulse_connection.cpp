#include "capture/pulse_connection.hpp"

#include <pulse/rtclock.h>

namespace pallorin {
namespace {

constexpr const char* kClientName = "Pallorin";

void signal_mainloop(pa_threaded_mainloop* mainloop) { pa_threaded_mainloop_signal(mainloop, 0); }

void on_context_state(pa_context*, void* userdata) {
    signal_mainloop(static_cast<pa_threaded_mainloop*>(userdata));
}

void on_operation_state(pa_operation*, void* userdata) {
    signal_mainloop(static_cast<pa_threaded_mainloop*>(userdata));
}

struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    signal_mainloop(deadline->mainloop);
}

}  // namespace

PulseFailure pulse_failure(int code) {
    if (code == PA_ERR_TIMEOUT) return {code, std::string(kServerSilent)};
    const char* text = pa_strerror(code);
    return {code, text ? std::string(text) : std::string()};
}

std::expected<std::unique_ptr<PulseConnection>, PulseFailure> PulseConnection::connect(
    std::chrono::milliseconds timeout) {
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (!connection->mainloop_) return std::unexpected(pulse_failure(PA_ERR_INTERNAL));
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_), kClientName);
    if (!connection->context_) return std::unexpected(pulse_failure(PA_ERR_INTERNAL));
    pa_context_set_state_callback(connection->context_, on_context_state, connection->mainloop_);
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0) return std::unexpected(pulse_failure(PA_ERR_INTERNAL));
    connection->running_ = true;

    Lock lock(*connection);
    // Never start a server of our own: recording goes to the one the desktop runs, or fails.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(connection->last_failure());
    }
    pa_context* context = connection->context_;
    const bool settled = connection->wait_locked(
        [context] {
            const pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    if (!settled) return std::unexpected(pulse_failure(PA_ERR_TIMEOUT));
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return std::unexpected(connection->last_failure());
    return connection;
}

PulseConnection::~PulseConnection() {
    if (context_) {
        if (running_) pa_threaded_mainloop_lock(mainloop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        if (running_) pa_threaded_mainloop_unlock(mainloop_);
    }
    if (running_) pa_threaded_mainloop_stop(mainloop_);
    if (mainloop_) pa_threaded_mainloop_free(mainloop_);
}

bool PulseConnection::wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    Deadline deadline{mainloop_};
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + usec, on_deadline, &deadline);
    while (!done() && !deadline.passed) pa_threaded_mainloop_wait(mainloop_);
    if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
    return done();
}

bool PulseConnection::finish_locked(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op) return false;
    pa_operation_set_state_callback(op, on_operation_state, mainloop_);
    const bool finished = wait_locked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    if (!finished) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return finished;
}

PulseFailure PulseConnection::last_failure() const { return pulse_failure(pa_context_errno(context_)); }

}  // namespace pallorin
