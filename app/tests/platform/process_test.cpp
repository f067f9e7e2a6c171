// Children as the system sees them: killed when the program dies (all but one that outlives it),
// started by a thread that lives as long as the program, refused once the exit has begun,
// keeping none of the program's descriptors but their streams, and reaped only once the exit can
// no longer signal their group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/tests/support/processes.hpp"
#include "common/testing/temp_folder.hpp"
#include "platform/process.hpp"
#include "platform/spawner.hpp"

namespace pallorin {
namespace {

using testing::eventually;
using testing::process_runs;
using testing::process_state;
using testing::run_in_own_process;

constexpr const char* kCanceled = "Operation canceled (os error 125)";

// The kinds of child the program starts, and whether each ends with the program.
struct Kind {
    const char* name;
    void (*set)(SpawnOptions&);
    bool dies_with_program;
};
const Kind kKinds[] = {
    {"plain", [](SpawnOptions&) {}, true},
    {"own group", [](SpawnOptions& o) { o.new_process_group = true; }, true},
    {"ends with program", [](SpawnOptions& o) { o.ends_with_program = true; }, true},
    {"piped", [](SpawnOptions& o) { o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true; }, true},
    {"outlives program", [](SpawnOptions& o) { o.outlives_program = true; }, false},
};

SpawnOptions options_of(const Kind& kind, std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    kind.set(options);
    return options;
}

// The program dies without any clean-up, as a crash or SIGKILL ends it: the system kills each
// child it started, except the one that outlives it.
TEST(Spawn, TheProgramsDeathKillsEveryChildButOneThatOutlivesIt) {
    test_support::TempFolder folder;
    const auto pids = folder / "pids";
    // A copy of this process, made by fork, starts the children and dies.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            std::ofstream out(pids);
            for (const auto& kind : kKinds) {
                auto child = ChildProcess::spawn(options_of(kind, {"/bin/sleep", "300"}));
                out << (child ? child->pid() : -1) << '\n';
            }
            out.close();
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    std::ifstream in(pids);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        pid_t pid = -1;
        in >> pid;
        ASSERT_GT(pid, 0);
        if (kind.dies_with_program) {
            EXPECT_TRUE(eventually([&] { return !process_runs(pid); }, std::chrono::seconds(10))) << "still runs";
        } else {
            EXPECT_TRUE(process_runs(pid));
            ::kill(pid, SIGKILL);
        }
    }
}

// The system kills a child when the thread that started it ends, not the program: a child asked
// for on a short-lived thread (a command's, a job's) must live on after that thread.
TEST(Spawn, AChildOutlivesTheThreadThatAskedForIt) {
    std::optional<ChildProcess> cat;
    pid_t asking_thread = 0;
    std::thread([&] {
        asking_thread = ::gettid();
        SpawnOptions options;
        options.argv = {"/bin/cat"};
        options.pipe_stdin = true;
        auto started = ChildProcess::spawn(options);
        if (started) cat.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(cat);
    // Once the thread's entry is gone, the system has sent whatever that thread's end sends.
    const auto entry = "/proc/self/task/" + std::to_string(asking_thread);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));

    // cat ends by itself at the end of its input, unless it was killed before.
    cat->stdin_fd().reset();
    const auto status = cat->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ended by signal " << WTERMSIG(*status);
}

TEST(Spawn, NothingStartsOnceTheExitHasBegunButAChildThatOutlivesIt) {
    run_in_own_process([] {
        end_program_children();
        EXPECT_TRUE(program_exit_begun());
        for (const auto& kind : kKinds) {
            SCOPED_TRACE(kind.name);
            auto child = ChildProcess::spawn(options_of(kind, {"/bin/true"}));
            if (kind.dies_with_program) {
                ASSERT_FALSE(child);
                EXPECT_EQ(child.error(), kCanceled);
            } else {
                ASSERT_TRUE(child) << child.error();
                EXPECT_TRUE(child->wait());
            }
        }
        auto ran = run_to_end(options_of(kKinds[0], {"/bin/true"}));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), kCanceled);
    });
}

// Failures before exec answer the system's text, and leave no child behind.
TEST(Spawn, AFailedStartAnswersTheSystemsText) {
    struct Case {
        const char* name;
        SpawnOptions options;
        const char* error;
    };
    test_support::TempFolder folder;
    const auto text = folder / "text";
    const auto marked = folder / "marked";
    for (const auto& path : {text, marked}) std::ofstream(path) << "not a program\n";
    std::filesystem::permissions(marked, std::filesystem::perms::owner_all);
    auto options_for = [](std::string program, std::optional<std::filesystem::path> cwd = std::nullopt) {
        SpawnOptions options;
        options.argv = {std::move(program)};
        options.cwd = std::move(cwd);
        return options;
    };
    const Case cases[] = {
        {"missing", options_for("/nonexistent/program"), "No such file or directory (os error 2)"},
        {"not executable", options_for(text), "Permission denied (os error 13)"},
        {"no known format", options_for(marked), "Exec format error (os error 8)"},
        {"no working folder", options_for("/bin/true", "/nonexistent/folder"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = ChildProcess::spawn(c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
    }
    // Every failed start was reaped: nothing is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A child gets the pipes asked for and /dev/null for the other streams, its working folder, its
// environment as given, no blocked signal (the thread that starts children blocks them all) and
// SIGPIPE at its default, though the program ignores it for itself.
TEST(Spawn, TheChildGetsWhatItWasGiven) {
    struct sigaction ignore_pipe {};
    ignore_pipe.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore_pipe, &before), 0);
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c",
                    "pwd; echo \"$GREETING\"; readlink /proc/$$/fd/0; echo said >&2;"
                    " grep -E '^(SigBlk|SigIgn)' /proc/$$/status"};
    options.env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
    options.cwd = "/tmp";
    options.pipe_stdout = options.pipe_stderr = true;
    auto ran = run_to_end(options, std::chrono::seconds(60));
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->exited_ok()) << ran->err;
    const std::string expected = "/tmp\nhello\n/dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t";
    ASSERT_EQ(ran->out.substr(0, expected.size()), expected);
    const auto ignored = std::stoull(ran->out.substr(expected.size()), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ran->out;
    EXPECT_EQ(ran->err, "said\n");
}

// Nothing of the program's reaches a child but its three streams, also what was opened without
// close-on-exec: by close_range, or where the system lacks or refuses it (before Linux 5.9, in
// some sandboxes), by closing each descriptor that /proc/self/fd lists, or each number up to the
// limit. Each way runs in a child made by fork, which then runs a program that the test looks at.
TEST(Spawn, AChildKeepsNoDescriptorBeyondItsStreams) {
    struct Case {
        const char* name;
        DescriptorSweep start;
    };
    const Case cases[] = {
        {"close_range", DescriptorSweep::range_call},
        {"listed", DescriptorSweep::listed},
        {"every number", DescriptorSweep::every_number},
    };
    constexpr int kFarDescriptor = 4000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int far = static_cast<int>(std::min<rlim_t>(kFarDescriptor, limit.rlim_cur - 1));
    UniqueFd near(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(near);
    UniqueFd distant(::fcntl(near.get(), F_DUPFD, far));
    ASSERT_TRUE(distant);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
    const auto sleep_program = std::filesystem::canonical("/bin/sleep");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close_descriptors_from(STDERR_FILENO + 1, c.start);
            ::execl(sleep_program.c_str(), "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
        std::error_code ec;
        EXPECT_TRUE(eventually([&] { return std::filesystem::read_symlink(proc / "exe", ec) == sleep_program; }));
        // The program's loader opens its libraries for a moment after the exec; a descriptor
        // the child kept stays for the whole sleep.
        std::set<std::string> open;
        const bool only_streams = eventually([&] {
            open.clear();
            for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
                open.insert(entry.path().filename().string());
            }
            return !ec && open == std::set<std::string>{"0", "1", "2"};
        });
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(only_streams);
        EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The status of a child whose group is on the exit's list is read without reaping it: the
// zombie keeps its id, which is also the group's, from going to another process while the exit
// may still signal that group. It is reaped when the group leaves the list. Other children are
// reaped as their status is read.
TEST(ChildProcess, AListedChildIsReapedOnlyWhenItsGroupLeavesTheList) {
    struct Case {
        const char* name;
        bool listed;
        const char* script;
        bool blocking;
        bool (*status_is)(int);
    };
    const Case cases[] = {
        {"listed, waited for", true, "exit 3", true, [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 3; }},
        {"listed, polled", true, "kill -9 $$", false, [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL; }},
        {"not listed", false, "exit 0", true, [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", c.script};
        options.ends_with_program = c.listed;
        auto started = ChildProcess::spawn(options);
        ASSERT_TRUE(started) << started.error();
        std::optional<ChildProcess> child(std::move(*started));
        const pid_t pid = child->pid();

        std::optional<int> status;
        if (c.blocking) {
            auto waited = child->wait();
            ASSERT_TRUE(waited) << waited.error();
            status = *waited;
        } else {
            ASSERT_TRUE(eventually([&] {
                auto polled = child->try_wait();
                if (polled && *polled) status = **polled;
                return status.has_value();
            }));
        }
        EXPECT_TRUE(c.status_is(*status)) << *status;
        EXPECT_EQ(child->try_wait().value(), status);
        EXPECT_TRUE(child->has_ended().value());
        if (c.listed) {
            EXPECT_EQ(process_state(pid), 'Z');
            child.reset();
        }
        EXPECT_EQ(process_state(pid), std::nullopt) << "not reaped";
    }
}

// What a listed child left in its group still ends with the exit after the child's own status
// was read.
TEST(ChildProcess, TheExitEndsWhatAnEndedChildLeftInItsGroup) {
    run_in_own_process([] {
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "sleep 300 & echo $!"};
        options.ends_with_program = true;
        options.pipe_stdout = true;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        std::string printed;
        char buffer[64];
        for (ssize_t got; !printed.ends_with('\n') && (got = ::read(child->stdout_fd().get(), buffer, sizeof buffer)) > 0;) {
            printed.append(buffer, static_cast<std::size_t>(got));
        }
        const pid_t left = std::stoi(printed);
        ASSERT_TRUE(child->wait());
        ASSERT_TRUE(process_runs(left));

        end_program_children();
        EXPECT_TRUE(eventually([&] { return !process_runs(left); })) << "still runs";
    });
}

}  // namespace
}  // namespace pallorin
