#include "core/noted_recording.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/wav_repair.hpp"
#include "core/app_log.hpp"
#include "core/recording_note.hpp"
#include "platform/proc_stat.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

// A recorder whose program was killed finishes its file as soon as its input ends; one that is
// still at it past this is killed, and a killed one is gone within moments.
constexpr auto kNotedRecorderLinger = std::chrono::seconds(3);
constexpr auto kKilledRecorderWait = std::chrono::seconds(2);
constexpr auto kRecorderPoll = std::chrono::milliseconds(10);

bool noted_recorder_runs(const RecordingNote& note) {
    auto ticks = process_start_ticks(note.recorder);
    return ticks && *ticks == note.recorder_start;
}

bool wait_noted_recorder_gone(const RecordingNote& note, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (noted_recorder_runs(note)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kRecorderPoll);
    }
    return true;
}

// The recorder of an earlier program (not our child: nothing here can reap it) must be done
// with the file before its sizes are set.
void wait_for_noted_recorder(const RecordingNote& note) {
    if (note.recorder <= 0 || note.recorder_start == 0) return;
    if (wait_noted_recorder_gone(note, kNotedRecorderLinger)) return;
    if (noted_recorder_runs(note)) ::kill(note.recorder, SIGKILL);
    (void)wait_noted_recorder_gone(note, kKilledRecorderWait);
}

bool file_is_there(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

NotedRecordingOutcome settle_noted_recording(AppState& state, NotedRecordingEnd end) {
    static std::mutex one_at_a_time;
    std::lock_guard serial(one_at_a_time);

    auto note = read_recording_note(state.data_dir);
    if (!note) {
        // A note that cannot be read names nothing that could be stored.
        remove_recording_note(state.data_dir);
        return NotedRecordingOutcome::NoNote;
    }
    if (end == NotedRecordingEnd::NextStart) wait_for_noted_recorder(*note);
    if (!file_is_there(note->wav)) {
        remove_recording_note(state.data_dir);
        return NotedRecordingOutcome::NoNote;
    }

    auto repaired = repair_wav_sizes(note->wav);
    if (!repaired) {
        append_log(state.data_dir, "Couldn't store the recording " + note->wav.string() + ": " + repaired.error());
        if (end == NotedRecordingEnd::StartFailed) remove_recording_note(state.data_dir);
        return NotedRecordingOutcome::Kept;
    }
    if (repaired->frames == 0) {
        if (end != NotedRecordingEnd::StartFailed) append_log(state.data_dir, kHeaderOnlyRecordingLine);
        std::error_code ignored;
        std::filesystem::remove(note->wav, ignored);
        remove_recording_note(state.data_dir);
        return NotedRecordingOutcome::Removed;
    }

    Meeting meeting = new_recorded_meeting(state.data_dir, note->wav.string(), repaired->duration_ms);
    auto library = state.db.lock();
    if (!library) return NotedRecordingOutcome::Kept;
    auto named = library_names_recording(**library, meeting.wav_path);
    if (!named) return NotedRecordingOutcome::Kept;
    if (!*named) {
        if (auto stored = store_new_meeting(**library, meeting); !stored) {
            append_log(state.data_dir, "Couldn't store the recording " + meeting.wav_path + ": " + stored.error());
            return NotedRecordingOutcome::Kept;
        }
    }
    remove_recording_note(state.data_dir);
    return NotedRecordingOutcome::Stored;
}

std::string_view lost_recording_sentence(NotedRecordingOutcome outcome) {
    return outcome == NotedRecordingOutcome::Stored ? kLostRecordingSaved : kRecorderStoppedUnexpectedly;
}

void watch_lost_recordings(AppState& state) {
    // AppState lives until the process ends, longer than any reader thread that calls this.
    state.recorder_activity->set_lost_recording_handler([&state] {
        return std::string(lost_recording_sentence(settle_noted_recording(state, NotedRecordingEnd::Lost)));
    });
}

}  // namespace pallorin
