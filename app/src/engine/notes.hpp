#pragma once
// Meeting notes: a meeting's transcript turned into Markdown notes by the local engine and
// stored with status "ready".

#include <expected>
#include <string>
#include <string_view>

#include "core/library.hpp"

namespace pallorin {

struct AppState;
class Shell;

inline constexpr const char* kNotesOff = "notes_off";
inline constexpr const char* kTranscribeFirst = "Transcribe the meeting before writing notes.";

// One generation that sends summary-token {done false, meetingId, token} for every piece.
std::expected<std::string, std::string> stream_notes(Shell& shell, std::string_view meeting_id,
                                                     const std::string& model, const std::string& system,
                                                     const std::string& prompt);

// The notes step of a processing job and the body of the summarize_meeting command.
std::expected<Meeting, std::string> summarize_meeting(AppState& state, Shell& shell, std::string_view id);

// Stores status "error" with the message (best effort) and gives the message back.
std::unexpected<std::string> fail_meeting(AppState& state, std::string_view id, std::string message);

}  // namespace pallorin
