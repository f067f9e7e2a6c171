#include "core/local_engine.hpp"

#include <signal.h>

namespace pallorin {

void stop_local_engine() {
    std::optional<ChildProcess> engine;
    {
        auto slot = LOCAL_ENGINE.lock_ignoring_broken();
        engine.swap(*slot);
    }
    if (!engine) return;
    // A server started as the leader of its own group takes its workers with it, also when the
    // server itself has already ended and only what it started still runs.
    engine->kill(SIGKILL, true);
    engine->stdin_fd().reset();
    (void)engine->wait();
    engine->stdout_fd().reset();
    engine->stderr_fd().reset();
}

}  // namespace pallorin
