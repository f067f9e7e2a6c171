#pragma once
// Storing noted recordings (core/recording_note.hpp): the one whose recorder could not answer a
// stop (it crashed or was killed, it was signalled with the rest of a desktop session, it answered
// the stop with an error), and the earlier ones whose store failed or whose program was killed,
// tried again at every Record and at every start. A meeting is stored from the WAV exactly as a
// stop stores it, dated by the recording's last write.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"

namespace pallorin {

inline constexpr std::string_view kHeaderOnlyRecordingLine =
    "Recording stopped with no audio samples. The WAV file is only a header.";
// What the page is told when the recorder ended in the middle of a recording.
inline constexpr std::string_view kLostRecordingSaved =
    "The recorder stopped unexpectedly. What it recorded until then is saved in the Library.";
inline constexpr std::string_view kRecorderStoppedUnexpectedly = "The recorder stopped unexpectedly.";

// How one recording of this program's came to an end without a stop's answer.
enum class NotedRecordingEnd {
    Lost,               // its recorder ended without answering a stop; the caller saw it end
    StopAnsweredError,  // its recorder answered the stop with an error and is idle
    StartFailed,        // the start failed: the file, if any, holds no audio and is removed quietly
};

enum class NotedRecordingOutcome {
    NoNote,   // nothing was noted, or the noted file is gone
    Stored,   // a meeting names the recording (stored now or before)
    Removed,  // the file held no audio and was removed
    Kept,     // it could not be stored now: the note stays for the next Record and the next start
};

// Notes the recording that `recorder` (-1 for an import) is about to write into `wav`, as this
// program's own. The error is a sentence for the page.
std::expected<void, std::string> note_new_recording(AppState& state, const std::filesystem::path& wav,
                                                    pid_t recorder);

// Stores the one recording `wav`. One store at a time; the check that no meeting names it yet,
// the mend, the insert and the note's removal happen in one library-lock hold, so a recording is
// never stored twice and a file a meeting names is never written.
NotedRecordingOutcome settle_noted_recording(AppState& state, const std::filesystem::path& wav,
                                             NotedRecordingEnd end);

// The notes of earlier recordings, oldest first, before a new recording starts: never waits, and
// leaves alone a recording whose recorder still runs, but for `idle_recorder`, this program's
// recorder that is known to record nothing. Without the data folder's lock only this program's
// own notes are touched: another program may be storing the rest.
void settle_earlier_recordings(AppState& state, std::optional<pid_t> idle_recorder);

// At the start, on a thread of its own so that the window shows at once: the notes a killed
// program left. A recorder of theirs that still writes is given a moment to finish and then ended
// before its file is touched; each meeting is announced with `meeting-updated` when stored.
void settle_recordings_of_last_program(AppState& state);

// Lets the recorder's readers store a recording whose recorder ended without answering a stop.
// Called once, by setup_app.
void watch_lost_recordings(AppState& state);

// The sentence the page is told for a recorder that ended mid-recording.
std::string_view lost_recording_sentence(NotedRecordingOutcome outcome);

}  // namespace pallorin
