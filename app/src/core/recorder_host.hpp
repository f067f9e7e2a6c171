#pragma once
// The desktop program's side of the recorder connection, held in AppState behind the recorder
// lock. What it does (start the recorder, read its events, exchange a command) lives in
// recorder_host/; this is only what it holds.

#include <memory>
#include <optional>

#include "platform/process.hpp"

namespace pallorin {

class Shell;
struct RecorderWaiter;  // defined in recorder_host/

struct RecorderHost {
    Shell* app_handle = nullptr;
    std::optional<ChildProcess> child;       // keeps the read end of the recorder's standard error
    std::shared_ptr<RecorderWaiter> waiter;  // shared with every reader thread this host started
    std::optional<UniqueFd> stdin_pipe;      // present exactly when child is
};

}  // namespace pallorin
