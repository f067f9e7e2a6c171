#pragma once
// The command loop: reads one command per line, handles them strictly one after the other, and
// runs each accepted recording on a session thread of its own.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "events.hpp"
#include "line_reader.hpp"
#include "session.hpp"

namespace pallorin {

struct RecorderOptions {
    SessionOptions session;
    // How long rec_start waits for the recording to report Started or Error.
    std::chrono::milliseconds started_wait = std::chrono::seconds(120);
    // How long a recording that is still running when input ends may take to finish its file.
    std::chrono::milliseconds exit_stop_wait = std::chrono::seconds(10);
};

// The body of a session thread: runs the recording and turns its failure into an Error event.
std::expected<RecordingSummary, std::string> run_session_thread(const std::vector<Source>& sources,
                                                                const std::string& out_path, StopFlag stop,
                                                                SharedSessionSink sink,
                                                                const SessionOptions& options);

// Writes Ready, then serves commands until input ends or cannot be read. A recording still
// running then is stopped and its file finished, without a Stopped event.
void run_recorder_commands(LineReader& reader, const EventEmitter& emitter, const RecorderOptions& options);

// For a signal: stops the recording that runs (if any), waits up to `wait` for it to finish its
// file, and otherwise brings the file's header up to date itself.
void finish_active_recording(std::chrono::milliseconds wait);

}  // namespace pallorin
