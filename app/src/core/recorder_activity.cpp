#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/recorder_host.hpp"

namespace pallorin {
namespace {

constexpr auto kEndedPoll = std::chrono::milliseconds(10);

// Whether a child of ours has ended, its status left to be collected by its owner. A process
// that is no child of ours (already reaped) counts as ended.
bool child_has_ended(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid != 0;
}

}  // namespace

bool RecorderActivity::recorder_started(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (exiting_) return false;
    recorder_ = pid;
    return true;
}

bool RecorderActivity::reap_recorder(const std::function<bool()>& reap) {
    std::lock_guard lock(mutex_);
    const bool ended = reap();
    if (ended) recorder_ = -1;
    return ended;
}

bool RecorderActivity::begin_arming(std::filesystem::path wav) {
    std::lock_guard lock(mutex_);
    if (exiting_) return false;
    arming_ = std::move(wav);
    return true;
}

void RecorderActivity::end_arming() {
    std::lock_guard lock(mutex_);
    arming_.reset();
}

void RecorderActivity::note_started() {
    std::lock_guard lock(mutex_);
    recording_ = true;
}

void RecorderActivity::note_stopped() {
    std::lock_guard lock(mutex_);
    recording_ = false;
}

bool RecorderActivity::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

RecorderActivity::AtExit RecorderActivity::begin_exit() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    AtExit seen{recording_, std::nullopt};
    // With a recording running, a start can only be refused by the recorder: the stop comes first.
    if (recording_ || !arming_) return seen;
    seen.given_up_wav = arming_;
    if (recorder_ > 0) {
        ::kill(recorder_, SIGKILL);
        given_up_ = recorder_;
    }
    return seen;
}

void RecorderActivity::wait_given_up_recorder(std::chrono::steady_clock::time_point deadline) const {
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            // Reaped by the host meanwhile, or never started: gone either way.
            if (given_up_ <= 0 || recorder_ != given_up_ || child_has_ended(given_up_)) return;
        }
        std::this_thread::sleep_for(kEndedPoll);
    }
}

}  // namespace pallorin
