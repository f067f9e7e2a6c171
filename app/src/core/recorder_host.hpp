#pragma once
// The desktop program's side of the recorder connection, held in AppState behind the recorder
// lock. What it does (start the recorder, read its events, exchange a command) lives in
// recorder_host/; this is only what it holds.

#include <sys/types.h>

#include <chrono>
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
// holds for as long as the recorder arms (up to its whole silence limit). Shared by the host, its
// reader threads and AppState.
class RecorderActivity {
public:
    // What ran when the exit began.
    struct AtExit {
        bool recording = false;  // a recording reported `started` and no stop has answered yet
        // The file of a start still waiting for `started`, whose recorder was killed: the exit
        // removes it once that recorder is gone.
        std::optional<std::filesystem::path> given_up_wav;
    };

    // The host, under the recorder lock: the recorder just started. False once the exit has
    // begun: that recorder must not run, and the host kills it before it is given any command.
    bool recorder_started(pid_t pid);
    // The host, under the recorder lock: collects the recorder's exit status through `reap`
    // (true once it has ended, its status collected) and forgets the recorder when it has ended.
    // Held under this object's lock, so the exit never signals a process id given back.
    bool reap_recorder(const std::function<bool()>& reap);

    // recorder_start, under the recorder lock, before its line is written: the file the recorder
    // is about to create. False once the exit has begun: no recording starts then.
    bool begin_arming(std::filesystem::path wav);
    // recorder_start, when its exchange has ended however it ended.
    void end_arming();

    // The reader threads' `started`; a `stopped`, or any end of a stop exchange (the recorder is
    // idle after every answer to a stop).
    void note_started();
    void note_stopped();
    bool recording() const;

    // Once, at the program's exit: marks the exit begun and answers what ran. A start still
    // arming while no recording runs is given up on the spot: its recorder is killed here.
    AtExit begin_exit();
    // Waits (bounded by `deadline`) until the recorder killed by begin_exit has ended.
    void wait_given_up_recorder(std::chrono::steady_clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    pid_t recorder_ = -1;  // the running recorder, not yet reaped
    std::optional<std::filesystem::path> arming_;
    bool recording_ = false;
    bool exiting_ = false;
    pid_t given_up_ = -1;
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
