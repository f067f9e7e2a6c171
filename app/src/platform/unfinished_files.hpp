#pragma once
// Files that only finished work may leave behind: while a file is being made its maker lists it,
// and the program's exit removes whatever is still listed. The exit ends the programs that write
// such files (end_program_children) before it removes them.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/exit_removals.hpp"

namespace pallorin {

// Letting it go (the file is finished, or its maker removed it after a failure) takes the file
// off the list and leaves it as it is.
using UnfinishedFile = ListedForExit;

// Fails (with the system's text for ECANCELED) once remove_unfinished_files has run: nothing new
// is begun while the program ends, and the caller removes the file itself.
std::expected<UnfinishedFile, std::string> list_unfinished_file(std::filesystem::path file);

// Removes every listed file, errors ignored; from then on nothing can be listed. For the
// program's exit, after end_program_children.
void remove_unfinished_files();

}  // namespace pallorin
