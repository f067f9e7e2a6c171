#pragma once
// The note of the recording in progress: from the moment a recording's WAV is about to be made
// until its meeting is stored (or the WAV removed), the data folder holds this small file naming
// it and the recorder writing it. A recording the program could not store itself (the program
// was killed) is found through it at the next start; no other file of recordings/ is ever
// taken into the library.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pallorin {

inline constexpr const char* kRecordingNoteName = "recording-in-progress.json";

struct RecordingNote {
    std::filesystem::path wav;       // inside recordings/, a plain file name ending in .wav
    pid_t recorder = -1;             // the recorder that writes it
    std::uint64_t recorder_start = 0;  // when that process started (clock ticks after boot)
};

// Written whole (temporary file, fsync, rename). The error is the system's text.
std::expected<void, std::string> write_recording_note(const std::filesystem::path& data_dir,
                                                      const RecordingNote& note);
// Nothing when there is no note, or it is unreadable or names anything but a WAV file name.
std::optional<RecordingNote> read_recording_note(const std::filesystem::path& data_dir);
void remove_recording_note(const std::filesystem::path& data_dir);

}  // namespace pallorin
