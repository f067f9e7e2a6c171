// pallorin-recorder: records the microphone, the system audio or both into one 16 kHz WAV file,
// driven by JSON lines on standard input and reporting JSON lines on standard output.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "command_loop.hpp"
#include "common/standard_streams.hpp"
#include "device_sources.hpp"

namespace pallorin {
namespace {

// How long a recording may take to finish its file after a termination signal.
constexpr auto kSignalStopWait = std::chrono::seconds(5);
constexpr int kDoneSignal = SIGUSR1;

std::atomic<bool> g_commands_done{false};

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, kDoneSignal);
    return set;
}

void run_command_thread(pthread_t main_thread) {
    try {
        LineReader reader(STDIN_FILENO);
        const EventEmitter emitter(STDOUT_FILENO);
        RecorderOptions options;
        options.session.open_source = open_recording_source;
        run_recorder_commands(reader, emitter, options);
    } catch (...) {
        // An abnormal end is the same as the end of input for the main thread.
    }
    g_commands_done.store(true);
    pthread_kill(main_thread, kDoneSignal);
}

// Finishes the running recording's file, then lets the signal end the process as it would have.
[[noreturn]] void end_by_signal(int signal_number) {
    finish_active_recording(kSignalStopWait);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    std::_Exit(128 + signal_number);
}

// The main thread only waits: for the command thread to finish, or for a signal that must
// finish the recording's file before the process ends.
void recorder_main() {
    const sigset_t signals = handled_signals();
    const pthread_t main_thread = pthread_self();
    try {
        std::thread(run_command_thread, main_thread).detach();
    } catch (...) {
        return;  // without a command thread there is nothing to do
    }
    // The command thread's last act is to send kDoneSignal, which stays pending until taken here.
    while (!g_commands_done.load()) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGTERM || received == SIGINT || received == SIGHUP) end_by_signal(received);
    }
}

}  // namespace
}  // namespace pallorin

int main() {
    // Before anything opens a file: the WAV file must never take the number of standard output.
    pallorin::open_missing_standard_streams();
    // A write to a closed output must fail with an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread inherits this mask, so the termination signals reach only the main thread's wait.
    const sigset_t signals = pallorin::handled_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pallorin::recorder_main();
    // Threads that still run (a recording that would not stop) end with the process.
    std::_Exit(0);
}
