#include "commands/program_exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/data_folder_lock.hpp"
#include "core/setup.hpp"
#include "recorder_host/host.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

// A killed recorder is gone within moments; past this the exit goes on without it.
constexpr auto kGivenUpRecorderWait = std::chrono::seconds(2);
// The recorder writes the WAV header before anything else; a file no longer than it holds no audio.
constexpr off_t kWavHeaderBytes = 44;

// Removes the file of a start given up at exit when it is what the recorder made of it so far:
// a header and no audio.
void remove_header_only_wav(const std::filesystem::path& wav) {
    struct stat info {};
    if (::lstat(wav.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kWavHeaderBytes) return;
    std::error_code ignored;
    std::filesystem::remove(wav, ignored);
}

// Answers the library held until the process ends, so a job whose program was stopped stores
// nothing: its meeting stays as it was, to be resumed at the next start.
ExitHold run_exit_step(AppState* state) {
    if (state != nullptr) {
        const auto deadline = Clock::now() + recorder_silence_limit(kStoppedWait);
        const auto seen = state->recorder_activity->begin_exit();
        if (seen.recording) stop_recording_at_exit(*state, deadline);
        if (seen.given_up_wav) {
            state->recorder_activity->wait_given_up_recorder(Clock::now() + kGivenUpRecorderWait);
            remove_header_only_wav(*seen.given_up_wav);
        }
    }
    auto held = on_exit_event(state);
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
