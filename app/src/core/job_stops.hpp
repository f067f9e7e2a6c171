#pragma once
// A way into each running processing job from outside it, by meeting id: deleting a meeting
// stops its job, which would otherwise run its programs to the end for a meeting that is gone.

#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace pallorin {

class JobStops {
public:
    // A job for the meeting begins; the token is what it carries into every step.
    std::stop_token enter(const std::string& meeting_id);
    // The job that carries `token` has ended. A later job for the same meeting keeps its own.
    void leave(const std::string& meeting_id, const std::stop_token& token);
    // Stops the meeting's job, when one runs: whatever was registered on its token (the kill of
    // the program it runs, the wake of its wait in line) runs before this returns.
    void stop(const std::string& meeting_id);

private:
    std::mutex mutex_;
    std::map<std::string, std::stop_source> sources_;
};

}  // namespace pallorin
