#pragma once
// Storing the noted recording (core/recording_note.hpp) when its recorder could not answer a
// stop: it crashed or was killed, it was signalled with the rest of a desktop session, it
// answered the stop with an error, or the program itself was killed and this is the next start.
// The meeting is stored from the WAV exactly as a stop stores it.

#include <string_view>

#include "core/app_state.hpp"

namespace pallorin {

inline constexpr std::string_view kHeaderOnlyRecordingLine =
    "Recording stopped with no audio samples. The WAV file is only a header.";
// What the page is told when the recorder ended in the middle of a recording.
inline constexpr std::string_view kLostRecordingSaved =
    "The recorder stopped unexpectedly. What it recorded until then is saved in the Library.";
inline constexpr std::string_view kRecorderStoppedUnexpectedly = "The recorder stopped unexpectedly.";

enum class NotedRecordingEnd {
    Lost,         // its recorder ended without answering a stop; the caller saw it end
    StopFailed,   // its recorder answered the stop with an error and is idle
    StartFailed,  // the start failed: the file, if any, holds no audio and is removed quietly
    NextStart,    // the program that made it was killed: its recorder may still be finishing
};

enum class NotedRecordingOutcome {
    NoNote,   // nothing was noted, or the noted file is gone
    Stored,   // a meeting names the recording (stored now or before)
    Removed,  // the file held no audio and was removed
    Kept,     // it could not be stored now: the note stays for the next start
};

// One at a time; the check, the insert and the note's removal happen in one library-lock hold,
// so a recording is never stored twice.
NotedRecordingOutcome settle_noted_recording(AppState& state, NotedRecordingEnd end);

// The sentence the page is told for a recorder that ended mid-recording.
std::string_view lost_recording_sentence(NotedRecordingOutcome outcome);

}  // namespace pallorin
