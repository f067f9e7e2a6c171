#include "capture/pulse_connection.hpp"

#include <pthread.h>

#include <algorithm>

namespace pallorin {
namespace {

constexpr const char* kClientName = "Pallorin";
constexpr const char* kLoopThreadName = "pulse-io";

void on_context_state(pa_context*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }

void on_operation_state(pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }

}  // namespace

PulseFailure pulse_failure(int code) {
    if (code == PA_ERR_TIMEOUT) return {code, std::string(kServerSilent)};
    const char* text = pa_strerror(code);
    return {code, text ? std::string(text) : std::string()};
}

std::expected<std::unique_ptr<PulseConnection>, PulseFailure> PulseConnection::connect(
    std::chrono::milliseconds timeout) {
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_mainloop_new();
    if (!connection->mainloop_) return std::unexpected(pulse_failure(PA_ERR_INTERNAL));
    pa_mainloop_set_poll_func(connection->mainloop_, poll_with_pacing, connection.get());
    connection->context_ = pa_context_new(pa_mainloop_get_api(connection->mainloop_), kClientName);
    if (!connection->context_) return std::unexpected(pulse_failure(PA_ERR_INTERNAL));
    pa_context_set_state_callback(connection->context_, on_context_state, connection.get());
    try {
        connection->thread_ = std::thread([raw = connection.get()] { raw->run_loop(); });
    } catch (...) {
        return std::unexpected(pulse_failure(PA_ERR_INTERNAL));
    }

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

std::expected<std::shared_ptr<PulseConnection>, PulseFailure> PulseConnection::shared(std::chrono::milliseconds timeout) {
    static std::mutex mutex;
    static std::weak_ptr<PulseConnection> live;
    std::lock_guard lock(mutex);
    if (auto existing = live.lock()) {
        Lock held(*existing);
        if (pa_context_get_state(existing->context_) == PA_CONTEXT_READY) return existing;
    }
    auto made = connect(timeout);
    if (!made) return std::unexpected(made.error());
    std::shared_ptr<PulseConnection> connection(std::move(*made));
    live = connection;
    return connection;
}

PulseConnection::~PulseConnection() {
    if (context_) {
        Lock lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    stop_loop();
    if (mainloop_) pa_mainloop_free(mainloop_);
}

void PulseConnection::run_loop() {
    pthread_setname_np(pthread_self(), kLoopThreadName);
    try {
        std::lock_guard lock(mutex_);
        // Callbacks run with the lock held; the poll function lets it go while the loop waits.
        // The loop ends when stop_loop() asks it to, or when polling fails.
        int result = 0;
        pa_mainloop_run(mainloop_, &result);
    } catch (...) {
        // The streams then hear nothing more and every wait runs out: the sources count as lost.
    }
}

void PulseConnection::stop_loop() {
    if (!thread_.joinable()) return;
    {
        Lock lock(*this);
        pa_mainloop_quit(mainloop_, 0);
    }
    quitting_.store(true);
    hurry_.ring();
    thread_.join();
}

int PulseConnection::poll_with_pacing(pollfd* fds, unsigned long count, int timeout_ms, void* userdata) {
    return static_cast<PulseConnection*>(userdata)->poll_unlocked(fds, count, timeout_ms);
}

bool PulseConnection::hurried() const { return waiters_.load() > 0 || quitting_.load(); }

int PulseConnection::poll_unlocked(pollfd* fds, unsigned long count, int timeout_ms) {
    const bool pace = running_streams_ > 0 && timeout_ms != 0;
    const auto entered = Clock::now();
    mutex_.unlock();
    int ready = 0;
    if (pace) {
        ready = paced_poll(fds, count, timeout_ms, entered);
    } else {
        ready = ::poll(fds, count, timeout_ms);
    }
    mutex_.lock();
    return ready;
}

int PulseConnection::paced_poll(pollfd* fds, unsigned long count, int timeout_ms, Clock::time_point entered) {
    // More of what this wake found is handled at once.
    int ready = ::poll(fds, count, 0);
    if (ready != 0) return ready;
    // Nothing is left: rather than wake for the next fragment that comes, sleep until the next
    // period begins and take everything every stream delivered meanwhile.
    if (next_wake_ <= entered) next_wake_ = entered + kFragmentPeriod;
    const auto deadline = timeout_ms > 0 ? entered + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
    const auto until = std::min(next_wake_, deadline);
    const std::uint64_t seen = hurry_.rings();
    if (!hurried()) hurry_.wait_until(seen, until);
    if (!hurried()) {
        if (until == next_wake_) next_wake_ += kFragmentPeriod;
        return ::poll(fds, count, 0);
    }
    // Someone waits for the server's answer: wake for it as soon as it comes.
    int left = -1;
    if (timeout_ms > 0) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        left = static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
    }
    return ::poll(fds, count, left);
}

void PulseConnection::stream_running(bool running) { running_streams_ += running ? 1 : -1; }

bool PulseConnection::wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    const auto deadline = Clock::now() + timeout;
    // A paced loop must not sleep while someone waits for the server's answer.
    waiters_.fetch_add(1);
    hurry_.ring();
    while (!done()) {
        if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
    }
    waiters_.fetch_sub(1);
    return done();
}

bool PulseConnection::finish_locked(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op) return false;
    pa_operation_set_state_callback(op, on_operation_state, this);
    const bool finished = wait_locked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    if (!finished) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return finished;
}

PulseFailure PulseConnection::last_failure() const { return pulse_failure(pa_context_errno(context_)); }

}  // namespace pallorin
