#pragma once
// Folders named by environment variables, where another install of the engine may keep its
// program or its models. A value that is not UTF-8 names no folder.

#include <filesystem>
#include <optional>
#include <vector>

namespace pallorin {

// The variable's value as a folder, when it is set and valid UTF-8.
std::optional<std::filesystem::path> folder_from_env(const char* name);

// The entries of that folder in listing order; nothing when it cannot be listed.
std::vector<std::filesystem::path> entries_of_env_folder(const char* name);

}  // namespace pallorin
