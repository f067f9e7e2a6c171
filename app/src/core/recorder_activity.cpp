#include <signal.h>

#include <thread>

#include "core/recorder_host.hpp"
#include "platform/lingering_process.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kEndedPoll = std::chrono::milliseconds(10);

}  // namespace

RecorderActivity::Storing::Storing(RecorderActivity& activity) : activity_(&activity) {
    std::lock_guard lock(activity_->mutex_);
    ++activity_->storing_;
}

RecorderActivity::Storing::~Storing() {
    if (activity_ == nullptr) return;
    std::lock_guard lock(activity_->mutex_);
    --activity_->storing_;
    if (unanswered_) --activity_->unanswered_storing_;
    activity_->changed_.notify_all();
}

bool RecorderActivity::recorder_started(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (exiting_) return false;
    recorder_ = pid;
    ended_held_ = false;
    return true;
}

bool RecorderActivity::reap_recorder(const std::function<bool()>& reap) {
    std::lock_guard lock(mutex_);
    const bool ended = reap();
    if (ended) {
        recorder_ = -1;
        ended_held_ = false;
    }
    return ended;
}

bool RecorderActivity::begin_arming(std::filesystem::path wav) {
    std::lock_guard lock(mutex_);
    if (exiting_) return false;
    // A Stop from here on is about this start, not about a recording that ended before it.
    unanswered_end_.reset();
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

void RecorderActivity::note_clearing_stop_sent() {
    std::lock_guard lock(mutex_);
    stop_sent_ = true;
    clearing_ = true;
}

void RecorderActivity::note_stop_over() {
    std::lock_guard lock(mutex_);
    stop_sent_ = false;
    clearing_ = false;
    ended_held_ = false;
    unanswered_end_.reset();
}

void RecorderActivity::note_started() {
    std::lock_guard lock(mutex_);
    recording_ = true;
    stop_sent_ = false;
    clearing_ = false;
}

void RecorderActivity::note_stopped() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    stop_sent_ = false;
    clearing_ = false;
    changed_.notify_all();
}

RecorderActivity::ErrorReport RecorderActivity::note_error() {
    std::lock_guard lock(mutex_);
    ErrorReport report;
    if (stop_sent_) {
        stop_sent_ = false;
        report.clearing_answer = std::exchange(clearing_, false);
        report.ended = recording_;
        recording_ = false;
        changed_.notify_all();
        return report;
    }
    // A start refused while a recording runs ("already in progress") leaves it running.
    if (!recording_ || arming_) return report;
    // Unasked: the recording failed (its file could not be written) and the recorder has closed
    // the file. It keeps that ended recording until a stop, which answers the same error.
    recording_ = false;
    ended_held_ = true;
    unanswered_end_ = wav_;
    ++storing_;
    ++unanswered_storing_;
    report.ended = true;
    report.storing.emplace(Storing(*this, true));
    report.wav = wav_;
    return report;
}

bool RecorderActivity::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

bool RecorderActivity::holds_ended_recording() const {
    std::lock_guard lock(mutex_);
    return ended_held_;
}

std::filesystem::path RecorderActivity::last_wav() const {
    std::lock_guard lock(mutex_);
    return wav_;
}

RecorderActivity::Storing RecorderActivity::lost_recording_found(std::filesystem::path& wav) {
    std::lock_guard lock(mutex_);
    wav = wav_;
    recording_ = false;
    stop_sent_ = false;
    unanswered_end_ = wav_;
    // Counted here, under the same lock, so the exit never sees the recording ended and nothing
    // on its way into the library.
    ++storing_;
    ++unanswered_storing_;
    return Storing(*this, true);
}

RecorderActivity::Storing RecorderActivity::stopped_at_exit(std::filesystem::path wav) {
    std::lock_guard lock(mutex_);
    unanswered_end_ = std::move(wav);
    ++storing_;
    ++unanswered_storing_;
    return Storing(*this, true);
}

std::optional<std::filesystem::path> RecorderActivity::take_unanswered_end(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (recording_ || ended_held_ || !unanswered_end_) return std::nullopt;
    // The meeting is in the library once its storing is over; a Stop that answered before that
    // would name a meeting nobody can open yet.
    (void)changed_.wait_until(lock, deadline, [&] { return unanswered_storing_ == 0; });
    return std::exchange(unanswered_end_, std::nullopt);
}

bool RecorderActivity::recorder_gone(pid_t pid) const { return recorder_ != pid || child_process_ended(pid); }

void RecorderActivity::wait_recorder_ended(pid_t pid, std::chrono::milliseconds linger) const {
    // Checked and signalled under the lock that the host reaps under, so the id is still this
    // recorder's when the signal goes.
    (void)wait_then_end(
        linger,
        [&] {
            std::lock_guard lock(mutex_);
            return recorder_gone(pid);
        },
        [&] {
            std::lock_guard lock(mutex_);
            if (!recorder_gone(pid)) ::kill(pid, SIGKILL);
        });
}

void RecorderActivity::set_lost_recording_handler(LostRecordingHandler handler) {
    std::lock_guard lock(mutex_);
    lost_handler_ = std::move(handler);
}

std::string RecorderActivity::store_lost_recording(const std::filesystem::path& wav) const {
    LostRecordingHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = lost_handler_;
    }
    return handler ? handler(wav) : std::string();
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
