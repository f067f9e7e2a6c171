#pragma once
// The processing job: one detached thread per meeting that transcribes the recording when it
// needs it and writes the notes when the user wants them, reporting each change of the meeting.

#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/library.hpp"

namespace pallorin {

// The body of the thread "pallorin-<meeting id>" that start_processing starts. It takes the
// meeting's id out of the processing set (and its stop out of the state's job_stops) before it
// stores its final status. `whisper_turn` is the job's place in line for whisper-cli, drawn when
// the job was started to transcribe. Once `stop` is requested (the meeting was deleted) the job
// ends its program or gives up its place in line, starts nothing more and stores, sends and logs
// nothing.
void run_processing_job(AppState& state, std::string meeting_id, FifoSlots::Ticket whisper_turn = {},
                        std::stop_token stop = {});

}  // namespace pallorin
