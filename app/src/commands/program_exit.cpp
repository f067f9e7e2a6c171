#include "commands/program_exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/data_folder_lock.hpp"
#include "core/exit_times.hpp"
#include "core/noted_recording.hpp"
#include "core/setup.hpp"
#include "recorder_host/host.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

// A running recording is stopped and stored; one whose recorder ended, or a Stop pressed just
// before, is waited for until its meeting is stored. All within the stop's silence limit, but
// for a recorder that never answered: it is killed then and its file stored all the same.
void settle_recording_at_exit(AppState& state) {
    auto& activity = *state.recorder_activity;
    const auto deadline = Clock::now() + recorder_silence_limit(kExitRecorderStopWait);
    const auto seen = activity.begin_exit();
    if (seen.recording) stop_recording_at_exit(state, deadline);
    if (!activity.wait_settled(deadline)) {
        activity.kill_recorder();
        (void)activity.wait_settled(Clock::now() + kKilledRecorderStoreWait);
    }
    if (seen.given_up_wav) {
        // What the given-up recorder made holds no audio: it goes with its note.
        activity.wait_given_up_recorder(Clock::now() + kGivenUpRecorderWait);
        (void)settle_noted_recording(state, *seen.given_up_wav, NotedRecordingEnd::StartFailed);
    }
}

// Answers the library held until the process ends, so a job whose program was stopped stores
// nothing: its meeting stays as it was, to be resumed at the next start.
ExitHold run_exit_step(AppState* state) {
    if (state != nullptr) settle_recording_at_exit(*state);
    auto held = on_exit_event(state, Clock::now() + kExitLibraryWait);
    std::fflush(stdout);
    std::fflush(stderr);
    return held;
}

[[noreturn]] void end_process(ProgramEnding ending) {
    if (ending.signal != 0) {
        ::signal(ending.signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, ending.signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(ending.signal);
        std::_Exit(128 + ending.signal);
    }
    std::_Exit(ending.status);
}

}  // namespace

void end_program(AppState* state, ProgramEnding ending) {
    static std::atomic<bool> begun{false};
    if (begun.exchange(true)) {
        // The first caller ends the process; this thread only waits for that.
        while (true) ::pause();
    }
    mark_data_folder_ending();
    // Threads that still run (commands, processing jobs, recorder readers) end with the process;
    // nothing is torn down under them.
    const auto held = run_exit_step(state);
    end_process(ending);
}

}  // namespace pallorin
