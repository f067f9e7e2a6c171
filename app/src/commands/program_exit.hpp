#pragma once
// The one way the program ends, whatever ends it: its window closing, an ending signal, its
// display closing, or the end of the test program's input.

#include <chrono>

#include "core/app_state.hpp"

namespace pallorin {

// How the process ends once the exit step is done: with `status`, or, when `signal` is set, by
// that signal as it would have ended the process without the step.
struct ProgramEnding {
    int status = 0;
    int signal = 0;
};

// The exit step, then the end of the process. A recording that runs is stopped through the
// recorder and its meeting stored, waiting at most the stop's silence limit in all however often
// the recorder reports; a start still arming is given up and its file, which holds no audio yet,
// removed; then on_exit_event ends the jobs' programs and the notes engine. `state` is null when
// set-up never finished. Runs once: a later caller waits while the first one ends the process.
[[noreturn]] void end_program(AppState* state, ProgramEnding ending);

// The exit's stop of a running recording, defined beside recorder_stop: the meeting is stored
// when the recorder answers by `deadline`.
void stop_recording_at_exit(AppState& state, std::chrono::steady_clock::time_point deadline);

}  // namespace pallorin
