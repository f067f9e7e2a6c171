#pragma once
// The desktop program's shared state: made once by setup_app, reached by every command and
// processing thread, never copied or replaced.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/guarded.hpp"
#include "core/job_stops.hpp"
#include "core/library.hpp"
#include "core/recorder_host.hpp"
#include "core/shell.hpp"
#include "platform/fifo_slots.hpp"

namespace pallorin {

inline constexpr const char* kLibraryLockFailed = "Library lock failed.";
inline constexpr const char* kRecorderLockFailed = "Recorder lock failed.";
inline constexpr const char* kProcessingLockFailed = "Processing lock failed.";

// How many whisper-cli runs, and likewise speaker-program runs, may go at once: a quarter of the
// cores this process may use, at least one. Each run works on four threads and holds its model
// (about a gigabyte for the small one), so a pile of jobs started together must take turns.
std::size_t heavy_program_limit();

struct AppState {
    AppState(Shell& shell_, std::filesystem::path data_dir_, Library library, RecorderHost host)
        : shell(shell_),
          data_dir(std::move(data_dir_)),
          db(kLibraryLockFailed, std::move(library)),
          recorder(kRecorderLockFailed, std::move(host)),
          processing(kProcessingLockFailed),
          recorder_activity(recorder.lock_ignoring_broken()->activity),
          whisper_turns(heavy_program_limit()),
          speaker_turns(heavy_program_limit()) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Shell& shell;  // the application handle: events, folders, the system opener
    const std::filesystem::path data_dir;
    Guarded<Library> db;
    Guarded<RecorderHost> recorder;
    Guarded<std::set<std::string>> processing;
    // The recorder's activity, reachable without the recorder lock: for the program's exit.
    const std::shared_ptr<RecorderActivity> recorder_activity;
    // Jobs take turns at the heavy programs in the order they were started; a job that waits
    // keeps its meeting "transcribing" and sends nothing until its turn comes.
    FifoSlots whisper_turns;
    FifoSlots speaker_turns;
    // One entry for each meeting in the processing set while its job runs.
    JobStops job_stops;
    // The start's store of what the last program left (core/noted_recording.hpp). Last, so that
    // a state that is taken down (in tests; the program never takes its own down) waits for it
    // before anything it uses goes.
    std::jthread last_program_recordings;
};

}  // namespace pallorin
