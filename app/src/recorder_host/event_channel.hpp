#pragma once
// An unbounded first-in first-out channel of Events with one sending end and one receiving end,
// through which a reader thread hands reports to the command that waits for them.

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include "common/recorder_protocol.hpp"

namespace pallorin {

struct EventChannelState;
class EventReceiver;

struct RecvTimedOut {};
struct RecvDisconnected {};
using Received = std::variant<Event, RecvTimedOut, RecvDisconnected>;

// The next event in arrival order; timed out when the deadline passes first; disconnected when
// the sending end is gone and nothing is queued.
Received recv_event_until(EventReceiver& receiver, std::chrono::steady_clock::time_point deadline);

class EventSender {
public:
    explicit EventSender(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&& other) noexcept;
    ~EventSender();

    // False when the receiving end is gone; the event is then dropped.
    bool send(Event event);

private:
    void close();
    std::shared_ptr<EventChannelState> state_;
};

class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) = delete;
    ~EventReceiver();

private:
    friend Received recv_event_until(EventReceiver& receiver, std::chrono::steady_clock::time_point deadline);
    std::shared_ptr<EventChannelState> state_;
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace pallorin
