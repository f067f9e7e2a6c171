/*
 * Connects one sending end and one receiving end through a shared state that both own by shared
 * pointer and guard with one mutex. Send appends an event and wakes the receiver. The receiver's
 * timed wait wakes for a queued event or a closed sender. A closed receiver makes later sends
 * return false and drops what is queued, while a closed sender lets queued events drain before the
 * receiver reports a disconnect.
 */
#include "recorder_host/event_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace pallorin {

struct EventChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Event> queue;
    bool sender_open = true;
    bool receiver_open = true;
};

// The old channel is closed first, so its receiver stops waiting for a sender it will never hear
// from.
EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

EventSender::~EventSender() { close(); }

void EventSender::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_open = false;
    }
    state_->arrived.notify_all();
    state_.reset();
}

bool EventSender::send(Event event) {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_open) return false;
        state_->queue.push_back(std::move(event));
    }
    state_->arrived.notify_one();
    return true;
}

EventReceiver::~EventReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    // Drops queued events that no one can read anymore.
    state_->queue.clear();
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto state = std::make_shared<EventChannelState>();
    return {EventSender(state), EventReceiver(state)};
}

Received recv_event_until(EventReceiver& receiver, std::chrono::steady_clock::time_point deadline) {
    EventChannelState& state = *receiver.state_;
    std::unique_lock lock(state.mutex);
    // The condition is checked under the lock, so a notify that comes before the wait is not lost.
    bool ready = state.arrived.wait_until(lock, deadline, [&] { return !state.queue.empty() || !state.sender_open; });
    if (!ready) return RecvTimedOut{};
    // The wait ended with nothing queued, so the sender closed. Queued events always come before
    // this.
    if (state.queue.empty()) return RecvDisconnected{};
    Event event = std::move(state.queue.front());
    state.queue.pop_front();
    return event;
}

}  // namespace pallorin
