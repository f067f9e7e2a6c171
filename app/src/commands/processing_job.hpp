#pragma once
// The processing job: one detached thread per meeting that transcribes the recording when it
// needs it and writes the notes when the user wants them, reporting each change of the meeting.

#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/library.hpp"

namespace pallorin {

inline constexpr std::string_view kMeetingUpdatedEvent = "meeting-updated";

// Sends one `meeting-updated` with the whole meeting.
void emit_meeting_updated(Shell& app, const Meeting& meeting);

// The body of the thread "pallorin-<meeting id>" that start_processing starts. It takes the
// meeting's id out of the processing set before it stores its final status. `whisper_turn` is
// the job's place in line for whisper-cli, drawn when the job was started to transcribe.
void run_processing_job(AppState& state, std::string meeting_id, FifoSlots::Ticket whisper_turn = {});

}  // namespace pallorin
