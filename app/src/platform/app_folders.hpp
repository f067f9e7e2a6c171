#pragma once
// Where the program keeps its data and finds its own files.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pallorin {

struct AppFolders {
    std::filesystem::path data_dir;
    std::filesystem::path executable_dir;
    std::filesystem::path resource_dir;
};

// $XDG_DATA_HOME (else ~/.local/share) joined with `identifier`, the running executable's
// folder, and <exe dir>/../lib/pallorin.
std::expected<AppFolders, std::string> app_folders_from_environment(std::string_view identifier);

}  // namespace pallorin
