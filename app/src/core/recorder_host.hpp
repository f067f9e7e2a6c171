#pragma once
// The desktop program's side of the recorder connection, held in AppState behind the recorder
// lock. What it does (start the recorder, read its events, exchange a command) lives in
// recorder_host/; this is only what it holds.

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
};

}  // namespace pallorin
