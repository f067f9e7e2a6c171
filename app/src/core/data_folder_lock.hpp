#pragma once
// One program per data folder: advisory locks on a file in the folder, held for the program's
// whole life. A second program on the same folder would resume the first one's running jobs as
// cut-off work and write the same meetings twice.

#include <filesystem>
#include <string>

namespace pallorin {

inline constexpr const char* kDataFolderLockName = "pallorin.lock";

// Makes the data folder when missing and locks it until the process ends. False when another
// program holds the folder and runs. When that program is ending, waits for it to end (a while at
// most) and then locks the folder; false when it is still there after that. A folder whose lock
// file cannot be opened or locked (a network folder without locks, a read-only folder) is used
// without the lock: the failure is logged and the answer is true.
bool claim_data_folder(const std::filesystem::path& data_dir);

// Tells later starts that this program's exit has begun, so they wait for it instead of ending.
// Safe from any thread; does nothing without the lock.
void mark_data_folder_ending();

// Whether this process holds its data folder's lock. Without it another program may use the
// folder too, so the start leaves alone the temporaries such a program could own.
bool data_folder_lock_held();

// The one sentence a second start prints on standard error.
std::string data_folder_taken_text(const std::filesystem::path& data_dir);

}  // namespace pallorin
