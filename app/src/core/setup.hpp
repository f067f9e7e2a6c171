#pragma once
// Start-up and shut-down of the application core, whatever shell shows it.

#include <expected>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/shell.hpp"

namespace pallorin {

inline constexpr const char* kSetupFailedPrefix = "Failed to setup app: ";

// Creates the data folder's subfolders, writes "Pallorin opened.", opens the library and
// builds AppState. The error is the first failure's own text.
std::expected<std::unique_ptr<AppState>, std::string> setup_app(Shell& shell);

// The shell's exit event: stops the notes engine this program started, nothing else.
void on_exit_event();

}  // namespace pallorin
