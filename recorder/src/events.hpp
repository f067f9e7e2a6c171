#pragma once
// Every event line of the program goes through one EventEmitter, from any thread. A SessionSink
// is the event sink of one recording: it writes what it receives and hands the first Started or
// Error to the rec_start that waits for it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/recorder_protocol.hpp"

namespace pallorin {

// A shared handle to the lock around the program's output.
class EventEmitter {
public:
    // Writes to the descriptor (standard output in the program, a pipe in tests).
    explicit EventEmitter(int fd = 1);

    struct State;

private:
    friend void emit_recorder_event(const EventEmitter& emitter, const Event& event);
    std::shared_ptr<State> state_;
};

// Writes the event as one line and flushes. A failed write is ignored; a lock whose holder
// failed writes nothing from then on.
void emit_recorder_event(const EventEmitter& emitter, const Event& event);

// A channel that carries at most one Event from the session to the waiting rec_start; it closes
// when its sending end is released.
class ReplyChannel {
public:
    enum class Outcome { Received, Closed, TimedOut };

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Event> event;
        bool sender_alive = true;
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender();
        void send(Event event);

    private:
        std::shared_ptr<State> state_;
    };

    ReplyChannel() : state_(std::make_shared<State>()) {}
    Sender sender() { return Sender(state_); }

    // Waits until an event arrives, the sender is gone, or the deadline passes.
    Outcome wait_until(std::chrono::steady_clock::time_point deadline, Event& out);

private:
    std::shared_ptr<State> state_;
};

class SessionSink {
public:
    SessionSink(EventEmitter emitter, ReplyChannel::Sender reply);

    // forward_session_event: a Started or Error goes to the waiting rec_start first (once per
    // recording), then every event is written.
    void forward(const Event& event);

private:
    EventEmitter emitter_;
    std::mutex reply_mutex_;
    std::optional<ReplyChannel::Sender> reply_;
};

using SharedSessionSink = std::shared_ptr<SessionSink>;

inline void forward_session_event(const SharedSessionSink& sink, const Event& event) { sink->forward(event); }

}  // namespace pallorin
