/*
 * Serves recorder commands one line at a time and runs each accepted recording on a session
 * thread, whose result comes back through a shared future. run_recorder_commands reads and parses
 * lines and hands each command to CommandLoop, which holds at most one RecordingSession. rec_start
 * publishes the new session's stop flag and future in a process-wide ActiveSession, so
 * finish_active_recording, running on another thread for a signal, can stop that session and wait
 * for it. Every path that ends a session clears the record again. When input ends, finish stops a
 * running session and waits only a bounded time before it detaches the session's thread.
 */
#include "command_loop.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/os_error.hpp"
#include "common/unicode_space.hpp"
#include "protocol.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadFailed[] = "Couldn't read a recorder command: ";
constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";
constexpr char kUnrecognized[] = "Unrecognized recorder command.";
constexpr char kAlreadyRecording[] = "A recording is already in progress.";
constexpr char kChooseSources[] = "Choose the microphone, system audio, or both.";
constexpr char kNothingRecording[] = "Nothing is recording.";
constexpr char kStoppedUnexpectedly[] = "The recorder stopped unexpectedly.";

// What a session thread ended with.
struct SessionOutcome {
    // Abnormal is the default and is kept when the session body throws; Summary and Error are set
    // only on a normal return.
    enum class Kind { Summary, Error, Abnormal };
    Kind kind = Kind::Abnormal;
    RecordingSummary summary;
    std::string error;
};

struct SessionThread {
    std::thread thread;
    // Shared so that the command loop and the ActiveSession record can both wait on the same
    // result.
    std::shared_future<SessionOutcome> outcome;
};

// The command loop's handle of the one recording that may exist.
struct RecordingSession {
    SessionThread thread;
    StopFlag stop;
};

// The session a signal has to finish; written by the command thread, read by the main thread.
struct ActiveSession {
    std::mutex mutex;
    StopFlag stop;
    std::optional<std::shared_future<SessionOutcome>> outcome;
};

// A function-local static, built on first use, so the command thread and a signal's caller reach
// the same record.
ActiveSession& active_session() {
    static ActiveSession session;
    return session;
}

void publish_active_session(const StopFlag& stop, const std::shared_future<SessionOutcome>& outcome) {
    auto& active = active_session();
    std::lock_guard lock(active.mutex);
    active.stop = stop;
    active.outcome = outcome;
}

void clear_active_session() {
    auto& active = active_session();
    std::lock_guard lock(active.mutex);
    active.stop.reset();
    active.outcome.reset();
}

SessionThread start_session_thread(const std::vector<Source>& sources, const std::string& out_path,
                                   const StopFlag& stop, SharedSessionSink sink, const SessionOptions& options) {
    std::promise<SessionOutcome> promise;
    SessionThread session;
    session.outcome = promise.get_future().share();
    // The lambda owns the promise and copies of every argument, so the thread reads nothing of the
    // caller's after start_session_thread returns.
    session.thread = std::thread([promise = std::move(promise), sources, out_path, stop, sink = std::move(sink),
                                  options]() mutable {
        SessionOutcome outcome;
        try {
            // The sink goes by value, so an abnormal end releases it and closes the reply channel.
            auto result = run_session_thread(sources, out_path, stop, std::move(sink), options);
            if (result) {
                outcome.kind = SessionOutcome::Kind::Summary;
                outcome.summary = std::move(*result);
            } else {
                outcome.kind = SessionOutcome::Kind::Error;
                outcome.error = std::move(result.error());
            }
        } catch (...) {
            outcome.kind = SessionOutcome::Kind::Abnormal;
        }
        // Reached on both the normal and the throwing path, so a waiter on the future is never
        // left without a value.
        promise.set_value(std::move(outcome));
    });
    return session;
}

SessionOutcome wait_for(SessionThread& session) {
    // Waits for the value first; the join then only waits for the thread to leave after set_value.
    SessionOutcome outcome = session.outcome.get();
    if (session.thread.joinable()) session.thread.join();
    return outcome;
}

class CommandLoop {
public:
    // Keeps references only, so the emitter and the options must outlive the loop.
    CommandLoop(const EventEmitter& emitter, const RecorderOptions& options) : emitter_(emitter), options_(options) {}

    void handle(const Command& command) {
        std::visit([&](const auto& c) { handle_one(c); }, command.value);
    }

    // Input is over: a recording that still runs is stopped and its file finished, quietly.
    void finish() {
        if (!session_) return;
        session_->stop->store(true);
        // A session that doesn't answer within exit_stop_wait is not joined: its header is brought
        // up to date from here and its thread is detached, so the end of input never waits past
        // that bound.
        if (session_->thread.outcome.wait_for(options_.exit_stop_wait) == std::future_status::ready) {
            session_->thread.thread.join();
        } else {
            patch_active_recording_header();
            session_->thread.thread.detach();
        }
        session_.reset();
        clear_active_session();
    }

    void emit(Event event) { emit_recorder_event(emitter_, event); }

private:
    void handle_one(const Command::Ping&) { emit(Event{Event::Pong{}}); }

    void handle_one(const Command::RecStart& start) {
        if (session_) {
            emit(Event{Event::Error{kAlreadyRecording}});
            return;
        }
        if (start.sources.empty()) {
            emit(Event{Event::Error{kChooseSources}});
            return;
        }
        StopFlag stop = new_stop_flag();
        ReplyChannel reply;
        auto sink = std::make_shared<SessionSink>(emitter_, reply.sender());
        SessionThread thread = start_session_thread(start.sources, start.out_path, stop, std::move(sink),
                                                    options_.session);
        // Published before waiting for Started, so a signal that arrives during a slow start still
        // finds and stops this session.
        publish_active_session(stop, thread.outcome);
        const auto deadline = Clock::now() + options_.started_wait;

        Event answer;
        // Waits at most started_wait (120 s by default) for the sink's first reply; only a Started
        // reply keeps the session.
        const auto outcome = reply.wait_until(deadline, answer);
        if (outcome == ReplyChannel::Outcome::Received && answer.is_started()) {
            session_ = RecordingSession{std::move(thread), std::move(stop)};
            return;
        }
        // An error was already written by the sink; a passed deadline is not reported.
        stop->store(true);
        (void)wait_for(thread);
        // The thread has been joined by now, so the published record would otherwise name a
        // session that is gone.
        clear_active_session();
    }

    void handle_one(const Command::RecStop&) {
        if (!session_) {
            emit(Event{Event::Error{kNothingRecording}});
            return;
        }
        session_->stop->store(true);
        // Blocks until the session thread has finished and left; unlike finish, this path has no
        // deadline.
        const SessionOutcome outcome = wait_for(session_->thread);
        switch (outcome.kind) {
        case SessionOutcome::Kind::Summary: {
            const auto& s = outcome.summary;
            emit(Event{Event::Stopped{s.out_path, s.duration_ms, s.sample_rate, s.channels, s.bytes}});
            break;
        }
        case SessionOutcome::Kind::Error:
            emit(Event{Event::Error{outcome.error}});
            break;
        case SessionOutcome::Kind::Abnormal:
            emit(Event{Event::Error{kStoppedUnexpectedly}});
            break;
        }
        // Reset only after the event, so a rec_start that follows is accepted.
        session_.reset();
        clear_active_session();
    }

    const EventEmitter& emitter_;
    const RecorderOptions& options_;
    std::optional<RecordingSession> session_;
};

}  // namespace

std::expected<RecordingSummary, std::string> run_session_thread(const std::vector<Source>& sources,
                                                                const std::string& out_path, StopFlag stop,
                                                                SharedSessionSink sink,
                                                                const SessionOptions& options) {
    auto result = run_recording_session(sources, out_path, std::move(stop), sink, options);
    // The failure is written through the sink from inside the session thread, not only returned to
    // the waiter on the future.
    if (!result) sink->forward(Event{Event::Error{result.error()}});
    return result;
}

void run_recorder_commands(LineReader& reader, const EventEmitter& emitter, const RecorderOptions& options) {
    CommandLoop loop(emitter, options);
    // Ready is written before any line is read.
    loop.emit(Event{Event::Ready{}});
    while (true) {
        auto read = reader.next();
        if (read.status == LineReader::Status::End) break;
        if (read.status == LineReader::Status::ReadError) {
            // A read error or invalid UTF-8 ends the loop, while an overlong line is answered as
            // unrecognized and reading goes on.
            loop.emit(Event{Event::Error{kReadFailed + os_error_text(read.error)}});
            break;
        }
        if (read.status == LineReader::Status::InvalidUtf8) {
            loop.emit(Event{Event::Error{std::string(kReadFailed) + kNotUtf8}});
            break;
        }
        if (read.status == LineReader::Status::TooLong) {
            loop.emit(Event{Event::Error{kUnrecognized}});
            continue;
        }
        // Blank lines are skipped without any reply.
        if (is_blank(read.line)) continue;
        const auto command = parse_command(read.line);
        if (!command) {
            loop.emit(Event{Event::Error{kUnrecognized}});
            continue;
        }
        loop.handle(*command);
    }
    // Reached on every way out of the loop, so a recording still running is always stopped.
    loop.finish();
}

void finish_active_recording(std::chrono::milliseconds wait) {
    StopFlag stop;
    std::optional<std::shared_future<SessionOutcome>> outcome;
    {
        auto& active = active_session();
        std::lock_guard lock(active.mutex);
        // Copied out under the lock, so the wait below doesn't hold the mutex the command thread
        // needs to publish or clear.
        stop = active.stop;
        outcome = active.outcome;
    }
    // Nothing published means there is no recording to finish.
    if (!stop || !outcome) return;
    stop->store(true);
    // A session that finishes within `wait` has written its own header; otherwise the header is
    // patched from here.
    if (outcome->wait_for(wait) == std::future_status::ready) return;
    patch_active_recording_header();
}

}  // namespace pallorin
