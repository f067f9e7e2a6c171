#pragma once
// The system opener: folders, files and links go to the desktop's default handler.

#include <expected>
#include <string>

namespace pallorin {

// Runs `xdg-open path` (found in PATH) to its end. The error is the opener's own text: the
// system's text when it cannot start, else what it printed, else its exit code.
std::expected<void, std::string> open_with_system(const std::string& path);

}  // namespace pallorin
