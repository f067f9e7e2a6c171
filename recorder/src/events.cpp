#include "events.hpp"

#include <cerrno>
#include <unistd.h>

namespace pallorin {
namespace {

// Best effort: a closed or broken output is ignored, commands go on.
bool write_all_ignoring_errors(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
        const std::string line = event_json(event);
        write_all_ignoring_errors(state.fd, line);
        write_all_ignoring_errors(state.fd, "\n");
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
