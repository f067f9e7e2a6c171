#include "core/job_stops.hpp"

namespace pallorin {

std::stop_token JobStops::enter(const std::string& meeting_id) {
    std::lock_guard lock(mutex_);
    return sources_.insert_or_assign(meeting_id, std::stop_source()).first->second.get_token();
}

void JobStops::leave(const std::string& meeting_id, const std::stop_token& token) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(meeting_id);
    if (found != sources_.end() && found->second.get_token() == token) sources_.erase(found);
}

void JobStops::stop(const std::string& meeting_id) {
    std::stop_source source(std::nostopstate);
    {
        std::lock_guard lock(mutex_);
        auto found = sources_.find(meeting_id);
        if (found == sources_.end()) return;
        source = found->second;
    }
    // Outside the lock: the callbacks kill and wake, and a job leaving meanwhile must not wait.
    source.request_stop();
}

}  // namespace pallorin
