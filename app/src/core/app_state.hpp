#pragma once
// The desktop program's shared state: made once by setup_app, reached by every command and
// processing thread, never copied or replaced.

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/guarded.hpp"
#include "core/library.hpp"
#include "core/recorder_host.hpp"
#include "core/shell.hpp"

namespace pallorin {

inline constexpr const char* kLibraryLockFailed = "Library lock failed.";
inline constexpr const char* kRecorderLockFailed = "Recorder lock failed.";
inline constexpr const char* kProcessingLockFailed = "Processing lock failed.";

struct AppState {
    AppState(Shell& shell_, std::filesystem::path data_dir_, Library library, RecorderHost host)
        : shell(shell_),
          data_dir(std::move(data_dir_)),
          db(kLibraryLockFailed, std::move(library)),
          recorder(kRecorderLockFailed, std::move(host)),
          processing(kProcessingLockFailed),
          recorder_activity(recorder.lock_ignoring_broken()->activity) {}

    Shell& shell;  // the application handle: events, folders, the system opener
    const std::filesystem::path data_dir;
    Guarded<Library> db;
    Guarded<RecorderHost> recorder;
    Guarded<std::set<std::string>> processing;
    // The recorder's activity, reachable without the recorder lock: for the program's exit.
    const std::shared_ptr<RecorderActivity> recorder_activity;
};

}  // namespace pallorin
