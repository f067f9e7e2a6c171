// pallorin-harness: the application core without a window. Reads one command per line,
// {"id":N,"cmd":"…","args":{…}}, runs each on a thread of its own and writes answers and
// events as JSON lines. At the end of input it waits for every command to answer; SIGTERM,
// SIGINT and SIGHUP end it without waiting. Either way it ends as the desktop program does: a
// running recording is stopped and stored, and the programs its processing jobs started end
// with it. Like the desktop program it runs alone on its data folder.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/program_exit.hpp"
#include "common/standard_streams.hpp"
#include "core/data_folder_lock.hpp"
#include "core/exit_times.hpp"
#include "core/setup.hpp"
#include "harness/headless_shell.hpp"
#include "platform/env.hpp"
#include "recorder_host/host.hpp"

namespace {

using nlohmann::json;
using namespace pallorin;

constexpr const char* kBadLine = "Skipping an input line that is not a command: ";
constexpr const char* kNoThread = "Couldn't start the command: ";
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Commands still running; the end of input waits for it to reach zero. Threads are detached so
// a finished command's stack goes back for the next one at once.
class RunningCommands {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void finished() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

void run_command(HeadlessShell& shell, AppState& state, RunningCommands& running, json id, std::string name,
                 json args) {
    std::optional<AnswerText> answer = invoke_handler_text(state, name, args);
    if (!answer) answer = AnswerText(std::unexpect, unknown_command_text(name));
    shell.write_answer(id, *answer);
    running.finished();
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kEndingSignals) sigaddset(&set, signal_number);
    return set;
}

// Waits for an ending signal, ends the program as the end of input would (without waiting for
// running commands), then lets the signal end the process as it would have.
void end_on_signal(AppState& state) {
    const sigset_t set = ending_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    end_program(&state, ProgramEnding{.signal = signal_number});
}

}  // namespace

int main() {
    // Before anything opens a file: no file may take the number of a closed standard stream.
    open_missing_standard_streams();
    // A write to a child that has exited must fail with an error, not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked here, before any thread starts, so every thread inherits the mask and the ending
    // signals reach only the thread that waits for them. Children start with an empty mask.
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // Tests shorten the recorder's waits through the environment; the desktop program never does.
    if (auto wait = env_get(std::string(kTestWaitVariable))) set_recorder_test_wait(*wait);

    auto folders = HeadlessShell::folders_from_environment();
    if (!folders) {
        std::fprintf(stderr, "%s%s\n", kSetupFailedPrefix, folders.error().c_str());
        return 1;
    }
    // Held until the process ends. A first program's exit is as long as its recorder wait makes
    // it; a test gives both programs the same one.
    const auto exit_limit = longest_exit(recorder_silence_limit(kExitRecorderStopWait));
    if (auto claimed = claim_data_folder(folders->data_dir, exit_limit); !claimed) {
        std::fprintf(stderr, "%s\n", data_folder_taken_text(folders->data_dir, claimed.error()).c_str());
        return 1;
    }
    HeadlessShell shell(std::move(*folders), HeadlessShell::stdout_sink());
    auto state = setup_app(shell);
    if (!state) {
        std::fprintf(stderr, "%s%s\n", kSetupFailedPrefix, state.error().c_str());
        return 1;
    }

    try {
        std::thread(end_on_signal, std::ref(**state)).detach();
    } catch (const std::system_error&) {
        // Nobody would wait for them: the signals end the process at once, as by default.
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    }

    RunningCommands running;
    std::string line;
    while (std::getline(std::cin, line)) {
        CommandMessage message = parse_command_message(line);
        json& request = message.value;
        if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
            !request["cmd"].is_string() || message.too_deep_elsewhere) {
            if (line.find_first_not_of(" \t\r") != std::string::npos) std::fprintf(stderr, "%s%s\n", kBadLine, line.c_str());
            continue;
        }
        json id = request.value("id", json());
        if (message.too_deep_argument) {
            shell.write_answer(id, AnswerText(std::unexpect, too_deep_text(*message.too_deep_argument,
                                                                       request["cmd"].get<std::string>())));
            continue;
        }
        json args = request.contains("args") ? std::move(request["args"]) : json::object();
        running.started();
        try {
            std::thread(run_command, std::ref(shell), std::ref(**state), std::ref(running), id,
                        request["cmd"].get<std::string>(), std::move(args))
                .detach();
        } catch (const std::exception& error) {
            shell.write_answer(id, AnswerText(std::unexpect, std::string(kNoThread) + error.what()));
            running.finished();
        }
    }
    running.wait_idle();
    end_program(state->get(), ProgramEnding{});
}
