// pallorin-harness: the application core without a window. Reads one command per line,
// {"id":N,"cmd":"…","args":{…}}, runs each on a thread of its own and writes answers and
// events as JSON lines. At the end of input it waits for every command to answer.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/setup.hpp"
#include "harness/headless_shell.hpp"

namespace {

using nlohmann::json;
using namespace pallorin;

constexpr const char* kBadLine = "Skipping an input line that is not a command: ";

void run_command(HeadlessShell& shell, AppState& state, json id, std::string name, json args) {
    std::optional<Answer> answer = invoke_handler(state, name, args);
    if (!answer) answer = Answer(std::unexpect, unknown_command_text(name));
    shell.write_answer(id, *answer);
}

}  // namespace

int main() {
    // A write to a child that has exited must fail with an error, not end the program.
    ::signal(SIGPIPE, SIG_IGN);

    auto folders = HeadlessShell::folders_from_environment();
    if (!folders) {
        std::fprintf(stderr, "%s%s\n", kSetupFailedPrefix, folders.error().c_str());
        return 1;
    }
    HeadlessShell shell(std::move(*folders), HeadlessShell::stdout_sink());
    auto state = setup_app(shell);
    if (!state) {
        std::fprintf(stderr, "%s%s\n", kSetupFailedPrefix, state.error().c_str());
        return 1;
    }

    std::vector<std::thread> commands;
    std::string line;
    while (std::getline(std::cin, line)) {
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
            !request["cmd"].is_string()) {
            if (line.find_first_not_of(" \t\r") != std::string::npos) std::fprintf(stderr, "%s%s\n", kBadLine, line.c_str());
            continue;
        }
        json id = request.value("id", json());
        json args = request.contains("args") ? request["args"] : json::object();
        commands.emplace_back(run_command, std::ref(shell), std::ref(**state), std::move(id),
                              request["cmd"].get<std::string>(), std::move(args));
    }
    for (auto& command : commands) command.join();
    on_exit_event();
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads that outlive their command (a recorder's reader, a processing job) end with the
    // process, as in the desktop program.
    std::_Exit(0);
}
