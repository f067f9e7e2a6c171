#pragma once
// The notes of unfinished recordings: from the moment a recording's WAV is about to be made until
// its meeting is stored (or the WAV removed), the data folder's `recording-notes/` holds a small
// file naming it and the recorder writing it, one file for each recording. A recording the
// program could not store (its store failed, or the program was killed) is found through its
// note later; no other file of recordings/ is ever taken into the library. An import writes a
// note too while it puts its file in place, so a kill between the rename and the insert leaves a
// noted file rather than an unlisted one.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pallorin {

inline constexpr const char* kRecordingNotesFolder = "recording-notes";
// Where one earlier build kept its single note, read as one more note.
inline constexpr const char* kSingleRecordingNoteName = "recording-in-progress.json";
inline constexpr std::string_view kRecordingNoteEnd = ".json";

struct RecordingNote {
    std::filesystem::path wav;         // inside recordings/, a plain file name ending in .wav
    pid_t recorder = -1;               // the recorder that writes it; none for an import
    std::uint64_t recorder_start = 0;  // when that process started (clock ticks after boot)
    std::int64_t noted_ms = 0;         // when the note was written (ms since the epoch)
    std::filesystem::path place;       // the note file itself
};

// The note of a recording about to be made by `recorder` (-1 for none), dated now.
RecordingNote new_recording_note(const std::filesystem::path& data_dir, const std::filesystem::path& wav,
                                 pid_t recorder);

// Written whole (temporary file, fsync, rename) into recording-notes/, made when missing.
// Something else in the way of the folder or of the note (a file, a named pipe, a link, a folder)
// answers a sentence naming the place and what is there; any other error is the system's text.
std::expected<void, std::string> write_recording_note(const std::filesystem::path& data_dir,
                                                      const RecordingNote& note);

// Every readable note, oldest first. A note that names anything but a WAV file name of
// recordings/, or does not match its own file name, names nothing that could be stored and is
// removed. Anything at a note's place that is not a regular file is logged once in the program's
// life and left alone; nothing here follows a link or waits on a named pipe.
std::vector<RecordingNote> read_recording_notes(const std::filesystem::path& data_dir);

// The note of one recording, when it is there and readable as above.
std::optional<RecordingNote> read_recording_note(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& wav);

// Whether a note names this file name of recordings/, readable or not.
bool recording_noted(const std::filesystem::path& data_dir, const std::filesystem::path& wav);

void remove_recording_note(const RecordingNote& note);
// Removes the note of one recording, when it is a regular file.
void remove_recording_note(const std::filesystem::path& data_dir, const std::filesystem::path& wav);

// What a cut-off note write left: temporaries whose writer has ended.
void remove_unfinished_notes(const std::filesystem::path& data_dir);

}  // namespace pallorin
