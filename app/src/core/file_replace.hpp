#pragma once
// Files the program rewrites whole (settings.json, the transcript files) are written beside their
// name and renamed over it, so a reader, or a program cut off at any moment, finds the old
// content or the new one, never a part.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pallorin {

// Writes `text` as the whole content of `path` through ".<name>.<pid>.<n>.tmp" in the same
// folder (mode 0666 before the file-creation mask), on the disk before the rename. A failure
// leaves the old file as it was and no temporary; the error is the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

// Puts what was finished beside `target` (a file, or a folder with everything in it) in place
// under that name: it is on the disk before the rename, each file of a folder and the folder
// too, and the rename after it, so that after a power cut the name holds the old content or the
// new, never an empty file. A failure leaves `finished` where it was for the caller to remove;
// the error is the system's text.
std::expected<void, std::string> put_in_place(const std::filesystem::path& finished,
                                              const std::filesystem::path& target);

// Flushes one regular file's bytes to the disk (never through a link, never waiting on a named
// pipe), or a folder's own entries (names made, renamed or removed in it). The error is the
// system's text.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);
std::expected<void, std::string> sync_folder_entries(const std::filesystem::path& folder);

// Removes the temporaries of replace_file in `folder` whose final name `is_target` accepts and
// whose writer was cut off: its process has ended, or it had this process's id in an earlier
// life. Call it before this process replaces anything there.
void remove_unfinished_replacements(const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view name)>& is_target);

// What a cut-off writer left in the data folder: settings saves and transcript files.
void remove_unfinished_writes(const std::filesystem::path& data_dir);

}  // namespace pallorin
