#pragma once
// The desktop program's side of the recorder connection, held in AppState behind the recorder
// lock. What it does (start the recorder, read its events, exchange a command) lives in
// recorder_host/; this is only what it holds.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/shell.hpp"
#include "platform/process.hpp"

namespace pallorin {

struct RecorderWaiter;  // defined in recorder_host/

// Reader threads are detached and may still be draining an old recorder's output when the host
// goes away at exit; they send through this link, which the host cuts first, so no event is
// ever sent through a shell that no longer exists.
class RecorderEventLink {
public:
    explicit RecorderEventLink(Shell& shell) : shell_(&shell) {}

    void emit_json(std::string_view event, std::string payload_json) {
        std::lock_guard lock(mutex_);
        if (shell_ != nullptr) shell_->emit_json(event, std::move(payload_json));
    }
    void cut() {
        std::lock_guard lock(mutex_);
        shell_ = nullptr;
    }

private:
    std::mutex mutex_;
    Shell* shell_;
};

// What the program's exit has to know of the recorder without the recorder lock, which a start
// holds for as long as the recorder arms (up to its whole silence limit), and what becomes of a
// recording whose recorder ended without answering a stop. Shared by the host, its reader
// threads and AppState.
class RecorderActivity {
public:
    // What ran when the exit began.
    struct AtExit {
        bool recording = false;  // a recording reported `started` and no stop has answered yet
        // The file of a start still waiting for `started`, whose recorder was killed: the exit
        // removes it once that recorder is gone.
        std::optional<std::filesystem::path> given_up_wav;
    };

    // Stores the noted recording of a recorder that ended mid-recording and answers the sentence
    // the page is told. Set once, by AppState.
    using LostRecordingHandler = std::function<std::string(const std::filesystem::path& wav)>;

    // Held while a meeting is on its way into the library from a recording that has ended: the
    // exit waits for every one of them before it takes the library for good.
    class Storing {
    public:
        explicit Storing(RecorderActivity& activity);
        Storing(Storing&& other) noexcept
            : activity_(std::exchange(other.activity_, nullptr)), unanswered_(other.unanswered_) {}
        Storing& operator=(Storing&&) = delete;
        Storing(const Storing&) = delete;
        Storing& operator=(const Storing&) = delete;
        ~Storing();

    private:
        friend class RecorderActivity;
        // Counted by the activity itself, under its lock. `unanswered`: the meeting of a recording
        // that no Stop stopped, which a Stop pressed meanwhile waits for.
        Storing(RecorderActivity& activity, bool unanswered) : activity_(&activity), unanswered_(unanswered) {}
        RecorderActivity* activity_;
        bool unanswered_ = false;
    };

    // What an `error` report meant for the recording.
    struct ErrorReport {
        bool ended = false;  // a recording ran and no longer does
        // It answers the stop that cleared a recording the recorder had ended by itself: the
        // page already has this error.
        bool clearing_answer = false;
        // The recorder ended that recording by itself (no stop was sent, no start waits): its
        // storing, begun with the end. Such an error answers no command.
        std::optional<Storing> storing;
        std::filesystem::path wav;  // with `storing`: the file of that recording
    };

    // The host, under the recorder lock: the recorder just started. False once the exit has
    // begun: that recorder must not run, and the host kills it before it is given any command.
    bool recorder_started(pid_t pid);
    // The host, under the recorder lock: collects the recorder's exit status through `reap`
    // (true once it has ended, its status collected) and forgets the recorder when it has ended.
    // Held under this object's lock, so nobody signals a process id given back.
    bool reap_recorder(const std::function<bool()>& reap);

    // recorder_start, under the recorder lock, before its line is written: the file the recorder
    // is about to create. False once the exit has begun: no recording starts then.
    bool begin_arming(std::filesystem::path wav);
    // recorder_start, when its exchange has ended however it ended.
    void end_arming();

    // A stop's line is about to be written: an error that the recorder reports next answers it,
    // and the recorder is idle after it.
    void note_stop_sent();
    // The same for a stop that only clears a recording the recorder ended by itself, before a start.
    void note_clearing_stop_sent();
    // The stop's exchange has ended, however it ended: the recorder holds no ended recording any
    // more, and a recording that ended before it counts as answered.
    void note_stop_over();
    // The reader threads: a `started`; a `stopped`; an `error`. An error ends the recording when
    // it answers a stop, and when it comes unasked while a recording runs: the recorder ended that
    // recording by itself and holds it, ended, until a stop.
    void note_started();
    void note_stopped();
    ErrorReport note_error();
    bool recording() const;
    // The recorder ended a recording by itself and no stop has cleared it yet: it refuses a start
    // until one does.
    bool holds_ended_recording() const;
    // The file of the last start, whether it runs, ended or failed: the recording whose end the
    // reader or a stop reports. Empty before the first start.
    std::filesystem::path last_wav() const;

    // The reader whose recorder's output ended during a recording: the recording is no longer
    // running and its storing has begun, in one step, so the exit never sees neither. `wav` is
    // that recording's file, taken in the same step: a new Record may name another file next.
    Storing lost_recording_found(std::filesystem::path& wav);
    // The exit, under the recorder lock, when its own stop was answered: the storing of `wav` has
    // begun, and a Stop that waits for the lock answers its meeting.
    Storing stopped_at_exit(std::filesystem::path wav);
    // A Stop, under the recorder lock, when nothing records and the recorder holds no ended
    // recording: the file of a recording that ended since the last start without a Stop answering
    // it (the exit stopped it, or its recorder ended it), once its storing is over (waited for up
    // to `deadline`). Nothing when there is none; a Stop takes it only once.
    std::optional<std::filesystem::path> take_unanswered_end(std::chrono::steady_clock::time_point deadline);
    // Waits until the recorder `pid` has ended (its status left to the host); one that lingers
    // past `linger` after its output ended is killed.
    void wait_recorder_ended(pid_t pid, std::chrono::milliseconds linger) const;
    void set_lost_recording_handler(LostRecordingHandler handler);
    // Runs the handler for the recording `wav`; without one (no AppState yet) the recording stays
    // noted for the next start.
    std::string store_lost_recording(const std::filesystem::path& wav) const;

    // Once, at the program's exit: marks the exit begun and answers what ran. A start still
    // arming while no recording runs is given up on the spot: its recorder is killed here.
    AtExit begin_exit();
    // Waits (up to `deadline`) until no recording runs and no meeting of an ended one is still on
    // its way into the library; true when so.
    bool wait_settled(std::chrono::steady_clock::time_point deadline) const;
    // Kills the running recorder, if any: its reader then stores what it recorded.
    void kill_recorder();
    // Waits (bounded by `deadline`) until the recorder killed by begin_exit has ended.
    void wait_given_up_recorder(std::chrono::steady_clock::time_point deadline) const;

private:
    bool recorder_gone(pid_t pid) const;  // under mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    pid_t recorder_ = -1;  // the running recorder, not yet reaped
    std::optional<std::filesystem::path> arming_;
    std::filesystem::path wav_;
    bool recording_ = false;
    bool stop_sent_ = false;
    bool clearing_ = false;  // the stop sent only clears an ended recording
    bool ended_held_ = false;  // the recorder ended the recording by itself; no stop since
    int storing_ = 0;
    int unanswered_storing_ = 0;
    // A recording that ended without a Stop answering it, since the last start.
    std::optional<std::filesystem::path> unanswered_end_;
    bool exiting_ = false;
    pid_t given_up_ = -1;
    LostRecordingHandler lost_handler_;
};

struct RecorderHost {
    // Made once at set-up: no recorder process, no recorder input, no waiter yet.
    RecorderHost() = default;
    explicit RecorderHost(Shell& shell) : app_handle(&shell) {}
    RecorderHost(RecorderHost&&) noexcept = default;
    RecorderHost& operator=(RecorderHost&&) = delete;
    RecorderHost(const RecorderHost&) = delete;
    RecorderHost& operator=(const RecorderHost&) = delete;
    // The recorder is not stopped: closing its input lets it finish its file and exit by itself.
    ~RecorderHost() {
        if (events) events->cut();
    }

    Shell* app_handle = nullptr;  // folders, the log, events; lives as long as AppState
    // The reader threads' way to the page, made with the first recorder.
    std::shared_ptr<RecorderEventLink> events;
    std::optional<ChildProcess> child;         // the recorder last started
    // One waiter per started recorder, shared with that recorder's reader thread only, so a
    // report of an earlier recorder can never answer an exchange with a newer one.
    std::shared_ptr<RecorderWaiter> waiter;
    std::optional<UniqueFd> stdin_pipe;  // present exactly when child is
    // Made with the host and shared with its readers and AppState.
    std::shared_ptr<RecorderActivity> activity = std::make_shared<RecorderActivity>();
};

}  // namespace pallorin
