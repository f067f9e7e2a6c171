#pragma once
// What a killed program leaves behind, and its removal at the next start. The program's own exit
// removes its unfinished files and working folders; a kill gives it no exit, so the next start
// tells leftovers from live work by their names.

#include <filesystem>
#include <string>
#include <string_view>

namespace pallorin {

// Working folders in the temporary folder that carry their program's process id.
inline constexpr std::string_view kStemsFolderKind = "pallorin-stems-";
inline constexpr std::string_view kWhisperFolderKind = "pallorin-whisper-";
inline constexpr std::string_view kCallFolderKind = "pallorin-call-";

// "<kind><pid>-": the prefix of this program's working folder of that kind.
std::string own_folder_prefix(std::string_view kind);

// Removes, when this program holds the data folder's lock, the temporaries of cut-off writes
// and imports in the data folder; without the lock another program, maybe on another computer,
// may own them. Always removes this user's working folders in the temporary folder whose process
// id is no live Pallorin's: a Pallorin on another data folder keeps its own.
void remove_leftovers(const std::filesystem::path& data_dir);

}  // namespace pallorin
