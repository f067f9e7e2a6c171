#pragma once
// One program per data folder: an advisory lock on a file in the folder, held for the program's
// whole life. A second program on the same folder would resume the first one's running jobs as
// cut-off work and write the same meetings twice.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace pallorin {

inline constexpr const char* kDataFolderLockName = "pallorin.lock";

// The lock file's descriptor: the lock goes only when the process ends. Empty when no lock file
// could be made at all (a folder that cannot be written): the program then goes on without it,
// and its set-up meets the same trouble and reports it.
struct DataFolderLock {
    UniqueFd file;
};

// Makes the data folder when missing and locks it. Nothing when another program holds the lock.
std::optional<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir);

// Whether this process holds its data folder's lock. Without it another program may use the
// folder too, so the start leaves alone the temporaries such a program could own.
bool data_folder_lock_held();

// The one sentence a second start prints on standard error.
std::string data_folder_taken_text(const std::filesystem::path& data_dir);

}  // namespace pallorin
