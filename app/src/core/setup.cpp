#include "core/setup.hpp"

#include <malloc.h>

#include "core/app_log.hpp"
#include "core/data_folder_lock.hpp"
#include "core/folders.hpp"
#include "core/leftovers.hpp"
#include "core/local_engine.hpp"
#include "core/noted_recording.hpp"
#include "platform/exit_removals.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

constexpr const char* kDataSubfolders[] = {kRecordingsFolder, kTranscriptsFolder, kModelsFolder, kLogsFolder};
constexpr const char* kOpenedLine = "Pallorin opened.";
// The page lists and searches the library on every keystroke, and a listing of long meetings
// builds hundreds of megabytes of answer. Freed memory up to these sizes stays with the process
// for the next answer instead of going back to the system and being faulted in page by page.
constexpr int kKeptFreeMemory = 256 << 20;
constexpr int kLargestHeapBlock = 32 << 20;

void keep_freed_memory_for_answers() {
    mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
}

}  // namespace

std::expected<std::unique_ptr<AppState>, std::string> setup_app(Shell& shell) {
    keep_freed_memory_for_answers();
    auto data_dir = shell.data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    for (const char* name : kDataSubfolders) {
        if (auto made = create_folder_all(*data_dir / name); !made) return std::unexpected(made.error());
    }
    remove_leftovers(*data_dir);
    append_log(*data_dir, kOpenedLine);
    auto library = open_library(*data_dir);
    if (!library) return std::unexpected(library.error());
    auto state = std::make_unique<AppState>(shell, *data_dir, std::move(*library), RecorderHost(shell));
    watch_lost_recordings(*state);
    // The recordings the last program could not store (it was killed) go into the library while
    // the window opens; without the folder's lock the notes may be another running program's.
    if (data_folder_lock_held()) settle_recordings_of_last_program(*state);
    return state;
}

ExitHold on_exit_event(AppState* state, std::chrono::steady_clock::time_point library_deadline) {
    ExitHold held;
    if (state != nullptr) {
        if (auto library = state->db.lock_ignoring_broken_until(library_deadline)) held.emplace(std::move(*library));
        // Before the running programs are stopped, so that none of the turns they leave goes to
        // a job still in line: such a job starts nothing, and its meeting is resumed next time.
        state->whisper_turns.close();
        state->speaker_turns.close();
    }
    end_program_children();
    stop_local_engine();
    remove_live_folders();
    remove_unfinished_files();
    return held;
}

}  // namespace pallorin
