#pragma once
// One program per data folder: advisory locks on a file in the folder, held for the program's
// whole life. A second program on the same folder would resume the first one's running jobs as
// cut-off work and write the same meetings twice.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/exit_times.hpp"

namespace pallorin {

inline constexpr const char* kDataFolderLockName = "pallorin.lock";

// What holds the data folder when a start cannot have it: a program that runs, or one whose exit
// began and that is still there after the wait, stuck.
enum class FolderTaken { running, ending };

// Makes the data folder when missing and locks it until the process ends. Fails when another
// program holds the folder and runs. When that program is ending, waits for it to end, a margin
// longer than `exit_limit` (the longest its exit takes), and then locks the folder; fails when it
// is still there after that. A folder whose lock file cannot be opened or locked (a network
// folder without locks, a read-only folder) is used without the lock: the failure is logged and
// the claim succeeds.
std::expected<void, FolderTaken> claim_data_folder(const std::filesystem::path& data_dir,
                                                   std::chrono::milliseconds exit_limit = kLongestExit);

// Tells later starts that this program's exit has begun, so they wait for it instead of ending.
// Safe from any thread.
void mark_data_folder_ending();

// Whether mark_data_folder_ending has run: this program's exit has begun, its window is going.
bool data_folder_ending_marked();

// Whether this process holds its data folder's lock. Without it another program may use the
// folder too, so the start leaves alone the temporaries such a program could own.
bool data_folder_lock_held();

// The sentence a second start prints on standard error when the folder is taken.
std::string data_folder_taken_text(const std::filesystem::path& data_dir, FolderTaken why = FolderTaken::running);

}  // namespace pallorin
