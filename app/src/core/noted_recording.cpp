#include "core/noted_recording.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/wav_repair.hpp"
#include "core/app_log.hpp"
#include "core/data_folder_lock.hpp"
#include "core/recording_note.hpp"
#include "platform/lingering_process.hpp"
#include "platform/proc_stat.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;

// A recorder whose program was killed finishes its file as soon as its input ends; one that is
// still at it past this is killed.
constexpr auto kNotedRecorderLinger = std::chrono::seconds(3);

// One store at a time, whoever asks: a reader whose recorder ended, a stop, a Record, the start.
std::mutex& store_turn() {
    static std::mutex turn;
    return turn;
}

// The recordings this program noted itself, by their full path: without the data folder's lock
// these are the only ones it may touch, and the start's catch-up leaves them to their own ends.
class OwnNotes {
public:
    void add(const fs::path& wav) {
        std::lock_guard lock(mutex_);
        wavs_.insert(wav.string());
    }
    void remove(const fs::path& wav) {
        std::lock_guard lock(mutex_);
        wavs_.erase(wav.string());
    }
    bool contains(const fs::path& wav) const {
        std::lock_guard lock(mutex_);
        return wavs_.contains(wav.string());
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> wavs_;
};

OwnNotes& own_notes() {
    static OwnNotes notes;
    return notes;
}

bool noted_recorder_runs(const RecordingNote& note) {
    if (note.recorder <= 0 || note.recorder_start == 0) return false;
    auto ticks = process_start_ticks(note.recorder);
    return ticks && *ticks == note.recorder_start;
}

// The recorder of an earlier program (not our child: nothing here can reap it) must be done with
// the file before its sizes are set. True once it is gone.
bool end_noted_recorder(const RecordingNote& note) {
    return wait_then_end(note.recorder, kNotedRecorderLinger, [&] { return !noted_recorder_runs(note); });
}

bool file_is_gone(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

void forget(const RecordingNote& note) {
    remove_recording_note(note);
    own_notes().remove(note.wav);
}

// Who asks, and so how a failure is told and whether the stored meeting is announced.
enum class Asker { lost, stop, start_failed, catch_up };

Asker asker_of(NotedRecordingEnd end) {
    switch (end) {
        case NotedRecordingEnd::Lost:
            return Asker::lost;
        case NotedRecordingEnd::StopAnsweredError:
            return Asker::stop;
        case NotedRecordingEnd::StartFailed:
            return Asker::start_failed;
    }
    return Asker::lost;
}

// The store of one note, with the store turn held and its recorder known to be done with it.
NotedRecordingOutcome store_noted(AppState& state, const RecordingNote& note, Asker asker) {
    if (file_is_gone(note.wav)) {
        forget(note);
        return NotedRecordingOutcome::NoNote;
    }
    auto library = state.db.lock();
    if (!library) return NotedRecordingOutcome::Kept;
    // A recording some meeting names already (a stop stored it, or an earlier store whose note
    // could not be removed) is listed once, and its file is never written again.
    auto named = meeting_of_recording(**library, note.wav.string());
    if (!named) {
        append_log(state.data_dir, "Couldn't store the recording " + note.wav.string() + ": " + named.error());
        return NotedRecordingOutcome::Kept;
    }
    if (*named) {
        forget(note);
        return NotedRecordingOutcome::Stored;
    }

    auto repaired = repair_wav_sizes(note.wav);
    if (!repaired) {
        if (asker == Asker::start_failed) {
            forget(note);
            return NotedRecordingOutcome::Removed;
        }
        append_log(state.data_dir, "Couldn't store the recording " + note.wav.string() + ": " + repaired.error());
        return NotedRecordingOutcome::Kept;
    }
    if (repaired->frames == 0) {
        if (asker != Asker::start_failed) append_log(state.data_dir, kHeaderOnlyRecordingLine);
        ::unlink(note.wav.c_str());
        forget(note);
        return NotedRecordingOutcome::Removed;
    }

    Meeting meeting = new_recorded_meeting(state.data_dir, note.wav.string(), repaired->duration_ms);
    // Dated as a stop would have dated it: when the recording last wrote, not when it was found.
    meeting.created_ms = repaired->modified_ms;
    if (auto stored = store_new_meeting(**library, meeting); !stored) {
        append_log(state.data_dir, "Couldn't store the recording " + meeting.wav_path + ": " + stored.error());
        return NotedRecordingOutcome::Kept;
    }
    forget(note);
    emit_meeting_updated(state.shell, meeting);
    return NotedRecordingOutcome::Stored;
}

// Whether a catch-up may touch this note: without the folder's lock another program may own it.
bool ours_to_settle(const RecordingNote& note) {
    return data_folder_lock_held() || own_notes().contains(note.wav);
}

}  // namespace

std::expected<void, std::string> note_new_recording(AppState& state, const fs::path& wav, pid_t recorder) {
    own_notes().add(wav);
    auto written = write_recording_note(state.data_dir, new_recording_note(state.data_dir, wav, recorder));
    if (!written) own_notes().remove(wav);
    return written;
}

NotedRecordingOutcome settle_noted_recording(AppState& state, const fs::path& wav, NotedRecordingEnd end) {
    std::lock_guard turn(store_turn());
    auto note = read_recording_note(state.data_dir, wav);
    if (!note) {
        // Stored meanwhile by another asker: the page is told it is saved.
        auto library = state.db.lock();
        if (!library) return NotedRecordingOutcome::NoNote;
        auto named = meeting_of_recording(**library, wav.string());
        return named && *named ? NotedRecordingOutcome::Stored : NotedRecordingOutcome::NoNote;
    }
    return store_noted(state, *note, asker_of(end));
}

void settle_earlier_recordings(AppState& state, std::optional<pid_t> idle_recorder) {
    // A store under way (a recorder's end, the start's catch-up) goes on without this one; what it
    // leaves is tried at the next Record. A new recording waits on none of it.
    std::unique_lock turn(store_turn(), std::try_to_lock);
    if (!turn.owns_lock()) return;
    for (const RecordingNote& note : read_recording_notes(state.data_dir)) {
        if (!ours_to_settle(note)) continue;
        const bool idle = idle_recorder && note.recorder == *idle_recorder;
        if (!idle && noted_recorder_runs(note)) continue;
        (void)store_noted(state, note, Asker::catch_up);
    }
}

void settle_recordings_of_last_program(AppState& state) {
    auto catch_up = [&state] {
        try {
            std::lock_guard turn(store_turn());
            for (const RecordingNote& note : read_recording_notes(state.data_dir)) {
                // A recording of this program's started meanwhile has its own end.
                if (own_notes().contains(note.wav)) continue;
                if (!end_noted_recorder(note)) {
                    append_log(state.data_dir, "Couldn't store the recording " + note.wav.string() +
                                                   ": its recorder (process " + std::to_string(note.recorder) +
                                                   ") did not end");
                    continue;
                }
                (void)store_noted(state, note, Asker::catch_up);
            }
        } catch (...) {
            // The notes stay for the next Record and the next start.
        }
    };
    try {
        state.last_program_recordings = std::jthread(catch_up);
    } catch (const std::system_error&) {
        catch_up();
    }
}

std::string_view lost_recording_sentence(NotedRecordingOutcome outcome) {
    return outcome == NotedRecordingOutcome::Stored ? kLostRecordingSaved : kRecorderStoppedUnexpectedly;
}

void watch_lost_recordings(AppState& state) {
    // AppState lives until the process ends, longer than any reader thread that calls this.
    state.recorder_activity->set_lost_recording_handler([&state](const fs::path& wav) {
        return std::string(
            lost_recording_sentence(settle_noted_recording(state, wav, NotedRecordingEnd::Lost)));
    });
}

}  // namespace pallorin
