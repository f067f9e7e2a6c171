#include "events.hpp"

#include <cerrno>
#include <unistd.h>

namespace pallorin {
namespace {

// Best effort: a closed or broken output is ignored, commands go on. Answers how many bytes went out.
std::size_t write_ignoring_errors(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

}  // namespace

struct EventEmitter::State {
    std::mutex mutex;
    bool broken = false;
    int fd = 1;
};

EventEmitter::EventEmitter(int fd) : state_(std::make_shared<State>()) { state_->fd = fd; }

void emit_recorder_event(const EventEmitter& emitter, const Event& event) {
    auto& state = *emitter.state_;
    std::lock_guard lock(state.mutex);
    if (state.broken) return;
    try {
        // The line and its end in one write, as a level event goes out every 50 ms; when the
        // object is cut short its line end is still attempted.
        std::string line = event_json(event);
        line += '\n';
        if (write_ignoring_errors(state.fd, line) + 1 < line.size()) write_ignoring_errors(state.fd, "\n");
    } catch (...) {
        // A writer that failed half-way may have left a partial line: nothing more is written.
        state.broken = true;
    }
}

ReplyChannel::Sender::~Sender() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
    }
    state_->changed.notify_all();
}

void ReplyChannel::Sender::send(Event event) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->event) return;
        state_->event = std::move(event);
    }
    state_->changed.notify_all();
}

ReplyChannel::Outcome ReplyChannel::wait_until(std::chrono::steady_clock::time_point deadline, Event& out) {
    std::unique_lock lock(state_->mutex);
    const bool settled =
        state_->changed.wait_until(lock, deadline, [&] { return state_->event.has_value() || !state_->sender_alive; });
    if (state_->event) {
        out = std::move(*state_->event);
        state_->event.reset();
        return Outcome::Received;
    }
    return settled ? Outcome::Closed : Outcome::TimedOut;
}

SessionSink::SessionSink(EventEmitter emitter, ReplyChannel::Sender reply)
    : emitter_(std::move(emitter)), reply_(std::move(reply)) {}

void SessionSink::forward(const Event& event) {
    if (event.is_started() || event.is_error()) {
        std::optional<ReplyChannel::Sender> taken;
        {
            std::lock_guard lock(reply_mutex_);
            if (reply_) {
                taken.emplace(std::move(*reply_));
                reply_.reset();
            }
        }
        if (taken) taken->send(event);
        // Releasing the sender here closes the channel for good.
    }
    emit_recorder_event(emitter_, event);
}

}  // namespace pallorin
