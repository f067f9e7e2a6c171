#include <signal.h>

#include <thread>

#include "core/recorder_host.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kEndedPoll = std::chrono::milliseconds(10);
// A recorder killed because it lingered is gone within moments; past this nobody waits for it.
constexpr auto kKilledRecorderWait = std::chrono::seconds(2);

}  // namespace

RecorderActivity::Storing::Storing(RecorderActivity& activity) : activity_(activity) {
    std::lock_guard lock(activity_.mutex_);
    ++activity_.storing_;
}

RecorderActivity::Storing::~Storing() {
    std::lock_guard lock(activity_.mutex_);
    --activity_.storing_;
    activity_.changed_.notify_all();
}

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
    wav_ = wav;
    arming_ = std::move(wav);
    return true;
}

void RecorderActivity::end_arming() {
    std::lock_guard lock(mutex_);
    arming_.reset();
}

void RecorderActivity::note_stop_sent() {
    std::lock_guard lock(mutex_);
    stop_sent_ = true;
}

void RecorderActivity::note_stop_over() {
    std::lock_guard lock(mutex_);
    stop_sent_ = false;
}

void RecorderActivity::note_started() {
    std::lock_guard lock(mutex_);
    recording_ = true;
    stop_sent_ = false;
}

void RecorderActivity::note_stopped() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    stop_sent_ = false;
    changed_.notify_all();
}

bool RecorderActivity::note_error() {
    std::lock_guard lock(mutex_);
    // A start refused while a recording runs ("already in progress") leaves it running.
    if (!stop_sent_) return false;
    stop_sent_ = false;
    const bool ended = recording_;
    recording_ = false;
    changed_.notify_all();
    return ended;
}

bool RecorderActivity::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

std::filesystem::path RecorderActivity::last_wav() const {
    std::lock_guard lock(mutex_);
    return wav_;
}

RecorderActivity::Storing RecorderActivity::lost_recording_found() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    stop_sent_ = false;
    // Counted here, under the same lock, so the exit never sees the recording ended and nothing
    // on its way into the library.
    ++storing_;
    return Storing(*this, Storing::AlreadyCounted{});
}

bool RecorderActivity::recorder_gone(pid_t pid) const { return recorder_ != pid || child_process_ended(pid); }

void RecorderActivity::wait_recorder_ended(pid_t pid, std::chrono::milliseconds linger) const {
    const auto killed_at = Clock::now() + linger;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (recorder_gone(pid)) return;
            if (Clock::now() >= killed_at) {
                ::kill(pid, SIGKILL);
                break;
            }
        }
        std::this_thread::sleep_for(kEndedPoll);
    }
    const auto deadline = Clock::now() + kKilledRecorderWait;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (recorder_gone(pid)) return;
        }
        std::this_thread::sleep_for(kEndedPoll);
    }
}

void RecorderActivity::set_lost_recording_handler(LostRecordingHandler handler) {
    std::lock_guard lock(mutex_);
    lost_handler_ = std::move(handler);
}

std::string RecorderActivity::store_lost_recording() const {
    LostRecordingHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = lost_handler_;
    }
    return handler ? handler() : std::string();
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

bool RecorderActivity::exit_begun() const {
    std::lock_guard lock(mutex_);
    return exiting_;
}

bool RecorderActivity::wait_settled(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return !recording_ && storing_ == 0; });
}

void RecorderActivity::kill_recorder() {
    std::lock_guard lock(mutex_);
    if (recorder_ > 0 && !child_process_ended(recorder_)) ::kill(recorder_, SIGKILL);
}

void RecorderActivity::wait_given_up_recorder(std::chrono::steady_clock::time_point deadline) const {
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            // Reaped by the host meanwhile, or never started: gone either way.
            if (given_up_ <= 0 || recorder_gone(given_up_)) return;
        }
        std::this_thread::sleep_for(kEndedPoll);
    }
}

}  // namespace pallorin
