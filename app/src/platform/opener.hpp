#pragma once
// The system opener: folders, files and links go to the desktop's default handler.

#include <expected>
#include <string>

namespace pallorin {

// Starts `xdg-open path` (found in PATH) and answers once it has started, without waiting for it
// or for what it starts. The error is the system's text when it cannot start, or the note that
// no opener was found.
std::expected<void, std::string> open_with_system(const std::string& path);

}  // namespace pallorin
