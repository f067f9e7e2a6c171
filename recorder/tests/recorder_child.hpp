/*
 * Starts the pallorin-recorder binary with posix_spawn, with its standard output and error on
 * pipes and its standard input on a pipe or an opened file. It gives the test time-bounded,
 * line-based reads of the output. next_line splits buffered reads at newlines; next_event and
 * wait_for_levels sit on top of it, keeping level lines in levels_ and, in wait_for_levels, other
 * lines in others_. wait_exit records that it reaped the child, so the destructor kills and reaps
 * it only when that has not happened. Every wait has a limit, thirty seconds by default.
 */
#pragma once
// The real pallorin-recorder as a child process over pipes, for the tests.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The test process's own environment, copied as the base of the child's environment.
extern char** environ;

namespace pallorin::testing_support {

// Default limit for every wait on the child's output or exit.
inline constexpr auto kChildWait = std::chrono::seconds(30);

class RecorderChild {
public:
    // Starts the program with the test's environment plus `set` and without `unset`. With
    // stdin_path the program reads that file (or folder) instead of a pipe.
    explicit RecorderChild(const std::map<std::string, std::string>& set = {},
                           const std::vector<std::string>& unset = {"PALLORIN_TEST_TONE", "PALLORIN_TEST_TONE_FAST"},
                           const std::string& stdin_path = "") {
        // Each inherited entry whose name is in set or unset is dropped, then the set entries are
        // added. A set value therefore replaces an inherited one rather than appearing twice. The
        // name is the text before the first '='.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = set.contains(name);
            for (const auto& u : unset) drop = drop || u == name;
            if (!drop) env.push_back(entry);
        }
        for (const auto& [name, value] : set) env.push_back(name + "=" + value);
        // envp points into the strings of env, which stays alive through the posix_spawn call
        // below.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2] = {-1, -1};
        int out[2];
        int err[2];
        // A failed pipe is recorded as a test failure and the spawn still goes ahead.
        if (stdin_path.empty()) {
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        }
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        // With stdin_path, the child reads that file. A folder opens, but reading it fails, which
        // one test relies on.
        const int child_stdin = stdin_path.empty() ? in[0] : ::open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(child_stdin, 0);

        // The pipes are O_CLOEXEC, so after exec only the dup2 copies on 0, 1 and 2 stay open in
        // the child. Closing the test's write end then gives the child end of input.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_stdin, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The child starts with no blocked signals and with SIGPIPE at its default. An ignored
        // signal would otherwise pass through exec from the test process.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string program = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // posix_spawn returns an error number rather than setting errno, and 0 on success.
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()), 0) << program;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);

        ::close(child_stdin);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends were closed just above. Without that, the test's own copy of the output
        // pipe would keep it open, and reads would never see end of output after the child exits.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    // Closes input first. A child that wait_exit has not reaped is killed with SIGKILL and reaped,
    // so no zombie outlives the object.
    ~RecorderChild() {
        close_input();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
    }

    RecorderChild(const RecorderChild&) = delete;
    RecorderChild& operator=(const RecorderChild&) = delete;

    pid_t pid() const { return pid_; }

    // Loops over partial writes and retries on EINTR. A failed write stops the loop and is
    // recorded as a test failure.
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next line on standard output, or nothing when none comes in time or output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = kChildWait) {
        // A buffered line is returned before checking for end of output, so lines read before the
        // end are still delivered. Text after the last newline is never returned.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (output_ended_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            // On a timeout or an interrupted poll, the loop goes back and checks the deadline
            // again.
            if (ready <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            // A read of 0 means end of output. EINTR is retried, and any other error also ends the
            // output.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                output_ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next line that is not a level report; levels seen on the way are counted.
    std::optional<std::string> next_event(std::chrono::milliseconds limit = kChildWait) {
        // limit applies to each next_line call, not to the whole search. Each level line passed is
        // kept in levels_.
        while (auto line = next_line(limit)) {
            if (line->find("\"event\":\"level\"") == std::string::npos) return line;
            levels_.push_back(*line);
        }
        return std::nullopt;
    }

    // Reads until this many level lines have been seen in all.
    bool wait_for_levels(std::size_t count) {
        // Counts every level line seen so far, including ones next_event kept earlier. Each read
        // waits up to kChildWait.
        while (levels_.size() < count) {
            auto line = next_line();
            if (!line) return false;
            if (line->find("\"event\":\"level\"") != std::string::npos) {
                levels_.push_back(*line);
            } else {
                others_.push_back(*line);
            }
        }
        return true;
    }

    // Everything written until output ends.
    std::vector<std::string> rest() {
        // Collects lines until output ends or kChildWait passes with no line.
        std::vector<std::string> lines;
        while (auto line = next_line()) lines.push_back(*line);
        return lines;
    }

    // The wait status, or nothing when the program did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kChildWait) {
        // Polls waitpid every 5 ms without blocking. It returns the raw wait status, which callers
        // check with WIFEXITED and the related macros.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                return status;
            }
            ::usleep(5000);
        }
        return std::nullopt;
    }

    // Reads only what is already in the pipe, with a zero poll timeout, so it never waits for the
    // child.
    std::string standard_error() {
        std::string text;
        char chunk[4096];
        while (true) {
            pollfd p{stderr_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    const std::vector<std::string>& levels() const { return levels_; }
    const std::vector<std::string>& others() const { return others_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    // Set only by wait_exit once waitpid has reaped the child.
    bool exited_ = false;
    // Once set, next_line only drains buffer_ and never polls again.
    bool output_ended_ = false;
    std::string buffer_;
    std::vector<std::string> levels_;
    std::vector<std::string> others_;
};

}  // namespace pallorin::testing_support
