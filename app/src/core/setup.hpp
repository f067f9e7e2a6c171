#pragma once
// Start-up and shut-down of the application core, whatever shell shows it.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/shell.hpp"

namespace pallorin {

inline constexpr const char* kSetupFailedPrefix = "Failed to setup app: ";

// Creates the data folder's subfolders, writes "Pallorin opened.", opens the library and
// builds AppState. The error is the first failure's own text.
std::expected<std::unique_ptr<AppState>, std::string> setup_app(Shell& shell);

// Held by the program's end until the process is gone.
using ExitHold = std::optional<Guarded<Library>::Guard>;

// The shell's exit event: ends the programs that processing jobs started (with everything they
// started), stops the notes engine this program started and removes the jobs' temporary
// folders and the files left unfinished (an import's recording). The answer holds the library
// until the caller ends the process, so a job whose program was stopped here stores nothing: its
// meeting stays as it was, to be resumed at the next start. `state` is null when set-up never
// finished.
// The library is waited for until `library_deadline`; past it the exit goes on without holding it.
[[nodiscard]] ExitHold on_exit_event(AppState* state, std::chrono::steady_clock::time_point library_deadline);

}  // namespace pallorin
