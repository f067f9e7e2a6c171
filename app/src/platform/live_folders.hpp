#pragma once
// Temporary folders that must not outlive the program: each owner lists its folder for as long
// as it works in it, and the program's end removes whatever is still listed.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/exit_removals.hpp"

namespace pallorin {

using LiveFolder = ListedForExit;

// Fails once remove_live_folders has run: nothing new is made while the program ends.
std::expected<LiveFolder, std::string> list_live_folder(std::filesystem::path folder);

// Removes every listed folder with everything in it, errors ignored; from then on nothing can be
// listed. For the program's exit.
void remove_live_folders();

}  // namespace pallorin
