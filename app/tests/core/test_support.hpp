#pragma once
// Shared pieces of the core tests: a temporary folder, the sqlite3 program, and the harness
// program driven over its standard streams.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/support/processes.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "common/testing/temp_folder.hpp"

namespace pallorin::test {

inline constexpr const char* kSqliteProgram = "/usr/bin/sqlite3";

using TempDir = pallorin::test_support::TempFolder;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

using ::pallorin::testing::eventually;

// Whether a process still runs (a zombie has ended; it only waits to be reaped).
inline bool runs(pid_t pid) { return ::pallorin::testing::process_runs(pid); }

// Runs SQL with the sqlite3 program, as an outside tool would change the library.
inline std::string run_sqlite(const std::filesystem::path& db, const std::string& sql) {
    SpawnOptions options;
    options.argv = {kSqliteProgram, db.string(), sql};
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto ran = run_to_end(options, std::chrono::seconds(60));
    if (!ran || !ran->exited_ok()) {
        throw std::runtime_error("sqlite3 failed: " + (ran ? ran->err : ran.error()));
    }
    return ran->out;
}

inline std::string sql_text(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// pallorin-harness as a child process with its own data home; `program` may name a copy of it.
// With `own_group` it leads a process group of its own, as a program started from a terminal or a
// desktop session does.
class Harness {
public:
    explicit Harness(const std::filesystem::path& data_home,
                     std::vector<std::pair<std::string, std::string>> extra_env = {}, bool own_group = false,
                     const std::filesystem::path& program = std::string(PALLORIN_BIN_DIR) + "/pallorin-harness") {
        SpawnOptions options;
        options.new_process_group = own_group;
        options.argv = {program.string()};
        // The data home and every variable given replace what the test's own environment holds.
        auto replaced = [&](const std::string& entry) {
            if (entry.starts_with("XDG_DATA_HOME=")) return true;
            for (const auto& [name, value] : extra_env) {
                if (entry.starts_with(name + "=")) return true;
            }
            return false;
        };
        std::vector<std::string> env;
        for (auto& entry : env_snapshot()) {
            if (!replaced(entry)) env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + data_home.string());
        for (auto& [name, value] : extra_env) env.push_back(name + "=" + value);
        options.env = env;
        options.pipe_stdin = true;
        options.pipe_stdout = true;
        options.pipe_stderr = true;
        auto child = ChildProcess::spawn(options);
        if (!child) throw std::runtime_error("harness did not start: " + child.error());
        child_.emplace(std::move(*child));
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        if (!child_) return;
        child_->stdin_fd().reset();
        if (!child_->status_collected()) {
            child_->kill(SIGKILL);
            (void)child_->wait();
        }
    }

    void send(const nlohmann::json& request) { send_raw(request.dump()); }

    void send_raw(const std::string& text) {
        if (!write_all(child_->stdin_fd().get(), text + "\n")) throw std::runtime_error("harness input closed");
    }

    // Sends one command and reads lines until its answer; events seen on the way are kept.
    nlohmann::ordered_json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        const int id = next_id_++;
        send({{"id", id}, {"cmd", cmd}, {"args", args}});
        while (true) {
            auto line = read_line();
            if (!line) throw std::runtime_error("harness ended before answering " + cmd + "; stderr: " + err_);
            auto value = nlohmann::ordered_json::parse(*line);
            if (value.contains("event")) {
                events.push_back(value);
                continue;
            }
            if (value["id"] == id) return value;
        }
    }

    // The next answer of any command, in the order written; events seen on the way are kept.
    nlohmann::ordered_json next_answer() {
        while (true) {
            auto line = read_line();
            if (!line) throw std::runtime_error("harness ended before answering; stderr: " + err_);
            auto value = nlohmann::ordered_json::parse(*line);
            if (value.contains("event")) {
                events.push_back(value);
                continue;
            }
            return value;
        }
    }

    // Closes the input and waits for the harness to end; answers its exit code.
    int finish() {
        child_->stdin_fd().reset();
        return wait_for_end();
    }

    // Sends the signal and waits for the harness to end with its input still open; answers its
    // exit code, 128 plus the signal's number when the signal ended it.
    int signal_and_wait(int signal) {
        if (::kill(child_->pid(), signal) != 0) return -1;
        return wait_for_end();
    }

    // Sends the signal to the harness's whole process group, as Ctrl+C in a terminal or the end of
    // a desktop session does, and waits as signal_and_wait does. Needs `own_group`.
    int signal_group_and_wait(int signal) {
        if (!child_->kill(signal, true)) return -1;
        return wait_for_end();
    }

    // Closes the input without waiting for the harness to end.
    void close_input() { child_->stdin_fd().reset(); }

    // Reads what the harness has written so far without waiting, so a harness that writes
    // without pause never blocks on a full pipe.
    void read_available() {
        pollfd fd = {child_->stdout_fd().get(), POLLIN, 0};
        while (child_->stdout_fd() && ::poll(&fd, 1, 0) > 0 && read_some(child_->stdout_fd(), out_)) {
        }
    }

    pid_t pid() const { return child_->pid(); }

    // Ends the harness at once, as a crash or a power cut would; answers nothing more.
    void kill_now() {
        child_->kill(SIGKILL);
        (void)child_->wait();
    }

    const std::string& stderr_text() {
        drain_stderr();
        return err_;
    }

    std::vector<nlohmann::ordered_json> events;

private:
    int wait_for_end() {
        while (read_line()) {
        }
        auto status = child_->wait();
        drain_stderr();
        if (!status) return -1;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    std::optional<std::string> read_line() {
        constexpr int kLineWaitMs = 120000;
        while (true) {
            if (auto end = out_.find('\n'); end != std::string::npos) {
                std::string line = out_.substr(0, end);
                out_.erase(0, end + 1);
                return line;
            }
            if (!child_->stdout_fd()) return std::nullopt;
            pollfd fds[2] = {{child_->stdout_fd().get(), POLLIN, 0}, {child_->stderr_fd().get(), POLLIN, 0}};
            int ready = ::poll(fds, child_->stderr_fd() ? 2 : 1, kLineWaitMs);
            if (ready <= 0) return std::nullopt;
            if (fds[1].revents != 0 && child_->stderr_fd()) read_some(child_->stderr_fd(), err_);
            if (fds[0].revents != 0 && !read_some(child_->stdout_fd(), out_)) return std::nullopt;
        }
    }

    static bool read_some(UniqueFd& fd, std::string& into) {
        char buffer[65536];
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) {
            fd.reset();
            return false;
        }
        into.append(buffer, static_cast<size_t>(got));
        return true;
    }

    void drain_stderr() {
        while (child_->stderr_fd()) {
            pollfd fd = {child_->stderr_fd().get(), POLLIN, 0};
            if (::poll(&fd, 1, child_->status_collected() ? 5000 : 0) <= 0) return;
            if (!read_some(child_->stderr_fd(), err_)) return;
        }
    }

    std::optional<ChildProcess> child_;
    std::string out_;
    std::string err_;
    int next_id_ = 1;
};

}  // namespace pallorin::test
