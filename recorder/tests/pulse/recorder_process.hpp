#pragma once
// The real pallorin-recorder as a child process: command lines in, event lines out, with
// bounded waits. Standard error is drained into a string so the child never blocks on it.

#include <poll.h>

#include <nlohmann/json.hpp>

#include "pulse_fixture.hpp"

namespace pallorin::testing {

class RecorderProcess {
public:
    explicit RecorderProcess(const EnvOverrides& env) {
        // A recorder that died must fail the test, not end it by SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = children_.add(spawn_program({std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder"},
                                           environment_with(env), {.in = in[0], .out = out[1], .err = err[1]}));
        close(in[0]);
        close(out[1]);
        close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;
    ~RecorderProcess() {
        close_input();
        if (stdout_ >= 0) close(stdout_);
        if (stderr_ >= 0) close(stderr_);
    }

    void send(const std::string& line) {
        const std::string data = line + "\n";
        if (write(stdin_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            throw std::runtime_error("couldn't write to the recorder");
        }
    }

    void close_input() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    // The next event line, parsed; nothing when none came within the timeout or output ended.
    std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                lines_.push_back(line);
                return nlohmann::json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
            pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
            if (poll(fds, stderr_ >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
            if (fds[1].revents && stderr_ >= 0 && !read_into(stderr_, stderr_text_)) {
                close(stderr_);
                stderr_ = -1;
            }
            if (fds[0].revents && !read_into(stdout_, buffered_)) {
                close(stdout_);
                stdout_ = -1;
            }
        }
    }

    // Skips level events; the next event of any other kind.
    std::optional<nlohmann::json> next_non_level(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto event = next_event(std::max(left, std::chrono::milliseconds(0)));
            if (!event || (*event)["event"] != "level") return event;
        }
    }

    // Reads level events for a while and returns how many came.
    int count_levels(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        int levels = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return levels;
            auto event = next_event(left);
            if (!event) return levels;
            if ((*event)["event"] == "level") ++levels;
            else unexpected_.push_back(*event);
        }
    }

    // Events other than levels that count_levels passed over.
    const std::vector<nlohmann::json>& passed_over() const { return unexpected_; }

    // Waits for the program to exit after its input closed; its exit status.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) {
        close_input();
        const auto status = wait_child(pid_, timeout);
        if (status) children_.forget(pid_);
        return status;
    }

    const std::string& stderr_text() const { return stderr_text_; }
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    static bool read_into(int fd, std::string& into) {
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    ChildSet children_;
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string buffered_;
    std::string stderr_text_;
    std::vector<std::string> lines_;
    std::vector<nlohmann::json> unexpected_;
};

}  // namespace pallorin::testing
