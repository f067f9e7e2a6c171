#include "core/local_engine.hpp"

#include <signal.h>
#include <unistd.h>

namespace pallorin {

void stop_local_engine() {
    std::optional<ChildProcess> engine;
    {
        auto slot = LOCAL_ENGINE.lock_ignoring_broken();
        engine.swap(*slot);
    }
    if (!engine) return;
    // A server started as the leader of its own group takes its workers with it.
    const bool leads_group = ::getpgid(engine->pid()) == engine->pid();
    engine->kill(SIGKILL, leads_group);
    engine->stdin_fd().reset();
    (void)engine->wait();
    engine->stdout_fd().reset();
    engine->stderr_fd().reset();
}

}  // namespace pallorin
