#include "core/setup.hpp"

#include <malloc.h>

#include "core/app_log.hpp"
#include "core/file_replace.hpp"
#include "core/folders.hpp"
#include "core/leftovers.hpp"
#include "core/local_engine.hpp"
#include "platform/live_folders.hpp"
#include "platform/process.hpp"
#include "platform/unfinished_files.hpp"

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
    return std::make_unique<AppState>(shell, *data_dir, std::move(*library), RecorderHost(shell));
}

ExitHold on_exit_event(AppState* state) {
    ExitHold held;
    if (state != nullptr) {
        held.emplace(state->db.lock_ignoring_broken());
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
