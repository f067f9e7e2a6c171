// What /proc/<pid>/stat says of a process: lines as the kernel writes them, whatever name a
// program gives itself, and live processes read against what other readers see in them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tests/support/processes.hpp"
#include "common/testing/temp_folder.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// A copy of sleep under this name shows up with it in its stat file.
constexpr std::string_view kOddName = "my (odd) name";
// A shell that names itself so and waits for its input to end.
constexpr std::string_view kTwoLineName = "two\nlines) Z 9";
constexpr const char* kNamingShell = R"(printf 'two\nlines) Z 9' > /proc/$$/comm; read -r line)";
// The start time by another reader: awk takes the whole file as one record (no byte 1 in it),
// cuts it after the name's last ") ", and the start time (the 22nd field) is the 20th of the rest.
constexpr const char* kAwkStartTime = R"(BEGIN { RS = "\001" } { sub(/^.*\) /, ""); print $20 })";

// Ids above the system's largest are never given to any process.
pid_t unused_pid() {
    pid_t largest = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> largest;
    return largest;
}

// The time since boot in clock ticks, from /proc/uptime's seconds with two decimals.
std::uint64_t uptime_ticks() {
    std::string seconds;
    std::ifstream("/proc/uptime") >> seconds;
    std::erase(seconds, '.');
    return std::stoull(seconds) * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 100;
}

std::optional<std::uint64_t> start_ticks_by_awk(pid_t pid) {
    const auto awk = find_in_path("awk");
    if (!awk) return std::nullopt;
    SpawnOptions options;
    options.argv = {awk->string(), kAwkStartTime, "/proc/" + std::to_string(pid) + "/stat"};
    options.pipe_stdout = true;
    auto ran = run_to_end(options, std::chrono::seconds(60));
    if (!ran || !ran->exited_ok() || ran->out.empty()) return std::nullopt;
    return std::stoull(ran->out);
}

// Lines captured from live processes: one is a plain program, the others gave themselves names
// meant to mislead a reader that splits the whole line or stops at the first ')' or line end.
TEST(ParseProcStat, ReadsTheFieldsOfRealLines) {
    struct Case {
        const char* name;
        std::string_view line;
        ProcStat want;
    };
    const Case cases[] = {
        {"a plain program",
         "13232 (sleep) S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0 34958 2990080 411 "
         "18446744073709551615 94873804173312 94873804191241 140735504978880 0 0 0 0 6 0 1 0 0 17 6 0 0 0 0 0 "
         "94873804205328 94873804206592 94873898549248 140735504984524 140735504984533 140735504984533 "
         "140735504986089 0\n",
         {"sleep", 'S', 13226, 13219, 34958}},
        {"spaces and parentheses in the name",
         "13227 (my (odd) name) S 13226 13219 11057 0 -1 4194304 136 0 0 0 1 1 0 0 20 0 1 0 34951 2990080 408 "
         "18446744073709551615 94896909717504 94896909735433 140730638882976 0 0 0 0 6 0 1 0 0 17 6 0 0 0 0 0 "
         "94896909749520 94896909750784 94897313304576 140730638887357 140730638887376 140730638887376 "
         "140730638888936 0\n",
         {"my (odd) name", 'S', 13226, 13219, 34951}},
        {"a name that reads as fields",
         "13229 (x) R 1 2 3) S 13226 13219 11057 0 -1 4194304 133 0 0 0 1 2 0 0 20 0 1 0 34952 2990080 396 "
         "18446744073709551615 94132387708928 94132387726857 140730548878496 0 0 0 0 6 0 1 0 0 17 2 0 0 0 0 0 "
         "94132387740944 94132387742208 94132758495232 140730548881862 140730548881878 140730548881878 "
         "140730548883435 0\n",
         {"x) R 1 2 3", 'S', 13226, 13219, 34952}},
        {"a lone opening parenthesis",
         "13230 (() S 13226 13219 11057 0 -1 4194304 135 0 0 0 2 0 0 0 20 0 1 0 34954 2990080 420 "
         "18446744073709551615 94665453162496 94665453180425 140726405734320 0 0 0 0 6 0 1 0 0 17 5 0 0 0 0 0 "
         "94665453194512 94665453195776 94666140024832 140726405741025 140726405741032 140726405741032 "
         "140726405742580 0\n",
         {"(", 'S', 13226, 13219, 34954}},
        {"closing parentheses",
         "13231 ())) S 13226 13219 11057 0 -1 4194304 131 0 0 0 1 2 0 0 20 0 1 0 34956 2990080 411 "
         "18446744073709551615 94452990500864 94452990518793 140722610368528 0 0 0 0 6 0 1 0 0 17 3 0 0 0 0 0 "
         "94452990532880 94452990534144 94453427412992 140722610375134 140722610375142 140722610375142 "
         "140722610376691 0\n",
         {"))", 'S', 13226, 13219, 34956}},
        {"a line end in the name",
         "13417 (two\nlines) Z 9) S 13411 13411 11057 0 -1 4194304 86 0 0 0 0 1 0 0 20 0 1 0 35555 2654208 404 "
         "18446744073709551615 93858099838976 93858099915705 140721189263680 0 0 0 0 0 65538 1 0 0 17 1 0 0 0 0 "
         "0 93858099945008 93858099950144 93858608553984 140721189271963 140721189272029 140721189272029 "
         "140721189273580 0\n",
         {"two\nlines) Z 9", 'S', 13411, 13411, 35555}},
        {"a zombie",
         "13234 (sleep) Z 13232 13219 11057 0 -1 4227084 94 0 0 0 0 1 0 0 20 0 1 0 34965 0 0 "
         "18446744073709551615 0 0 0 0 0 0 0 6 0 1 0 0 17 6 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
         {"sleep", 'Z', 13232, 13219, 34965}},
        {"a kernel thread",
         "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 30 0 0 18446744073709551615 0 0 0 0 0 0 0 "
         "2147483647 0 1 0 0 0 7 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
         {"kthreadd", 'S', 0, 0, 30}},
        {"an idle kernel worker",
         "4 (kworker/R-rcu_gp) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 -20 1 0 30 0 0 18446744073709551615 0 0 0 "
         "0 0 0 0 2147483647 0 1 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
         {"kworker/R-rcu_gp", 'I', 2, 0, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stat = parse_proc_stat(c.line);
        ASSERT_TRUE(stat);
        EXPECT_EQ(stat->name, c.want.name);
        EXPECT_EQ(stat->state, c.want.state);
        EXPECT_EQ(stat->parent, c.want.parent);
        EXPECT_EQ(stat->process_group, c.want.process_group);
        EXPECT_EQ(stat->start_ticks, c.want.start_ticks);
        EXPECT_EQ(stat->ended(), c.want.state == 'Z');
    }
}

TEST(ParseProcStat, NothingForWhatIsNoStatLine) {
    struct Case {
        const char* name;
        std::string_view text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"a status file", "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t13232\n"},
        {"cut before the start time", "13232 (sleep) S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0\n"},
        {"no name", "13232 S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0 34958 2990080\n"},
        {"no process id", "(sleep) S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0 34958 2990080\n"},
        {"parentheses the wrong way", "13232 )sleep( S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0 "
                                      "34958 2990080\n"},
        {"a state of two letters", "13232 (sleep) S+ 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0 "
                                   "34958 2990080\n"},
        {"a start time below zero", "13232 (sleep) S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 0 "
                                    "-34958 2990080\n"},
        {"a start time that is no number", "13232 (sleep) S 13226 13219 11057 0 -1 4194304 201 0 0 0 1 3 0 0 20 0 1 "
                                           "0 34958x 2990080\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_proc_stat(c.text), std::nullopt);
    }
}

// A running child as this reader sees it and as awk and the system's clock see it: a start time
// taken from any other field is no time between the moments before and after the start, and a
// reader that stops at the name's line end finds no fields at all.
TEST(ReadProcStat, ALiveChildIsReadAsOthersSeeIt) {
    test_support::TempFolder folder;
    const auto odd = folder / kOddName;
    fs::copy_file(fs::canonical("/bin/sleep"), odd);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string_view shown_name;
    };
    const Case cases[] = {
        {"a plain program", {"/bin/sleep", "300"}, "sleep"},
        {"spaces and parentheses in the name", {odd.string(), "300"}, kOddName},
        {"a line end in the name", {"/bin/sh", "-c", kNamingShell}, kTwoLineName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = uptime_ticks();
        SpawnOptions options;
        options.argv = c.argv;
        options.pipe_stdin = true;
        options.new_process_group = true;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        const auto after = uptime_ticks();
        ASSERT_TRUE(eventually([&] {
            const auto seen = read_proc_stat(child->pid());
            return seen && seen->name == c.shown_name;
        })) << "never ran " << c.argv.front();

        const auto stat = read_proc_stat(child->pid());
        ASSERT_TRUE(stat);
        EXPECT_FALSE(stat->ended());
        EXPECT_EQ(stat->parent, ::getpid());
        EXPECT_EQ(stat->process_group, child->pid());
        EXPECT_EQ(start_ticks_by_awk(child->pid()), stat->start_ticks);
        // One tick either way: both clocks are cut to whole ticks.
        EXPECT_GE(stat->start_ticks + 1, before);
        EXPECT_LE(stat->start_ticks, after + 1);
        EXPECT_EQ(process_start_ticks(child->pid()), stat->start_ticks);

        child->kill(SIGKILL);
        ASSERT_TRUE(child->wait());
    }
}

// A zombie keeps its id and its stat file until it is reaped, but it no longer runs: a noted
// recorder that ended is not taken for a live one.
TEST(ProcessStartTicks, NothingForAProcessThatDoesNotRun) {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    auto zombie = ChildProcess::spawn(options);
    ASSERT_TRUE(zombie) << zombie.error();
    ASSERT_TRUE(eventually([&] { return child_process_ended(zombie->pid()); }));
    const auto stat = read_proc_stat(zombie->pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'Z');

    struct Case {
        const char* name;
        pid_t pid;
    };
    const Case cases[] = {
        {"a zombie", zombie->pid()},
        {"no such process", unused_pid()},
        {"id 0", 0},
        {"a negative id", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process_start_ticks(c.pid), std::nullopt);
    }
    ASSERT_TRUE(zombie->wait());
}

// A thread's id opens a stat file of its own that reads as a process's, with the process's name:
// only its thread group tells that it is no process.
TEST(ThreadGroup, OnlyAProcesssOwnIdLeadsIt) {
    std::promise<pid_t> thread_id;
    std::promise<void> done;
    std::thread thread([&] {
        thread_id.set_value(::gettid());
        done.get_future().wait();
    });
    const pid_t thread_pid = thread_id.get_future().get();
    SpawnOptions options;
    options.argv = {"/bin/sleep", "300"};
    auto child = ChildProcess::spawn(options);

    struct Case {
        const char* name;
        pid_t pid;
        bool leads;
    };
    const Case cases[] = {
        {"this process", ::getpid(), true},
        {"a child", child ? child->pid() : -1, true},
        {"a thread of this process", thread_pid, false},
        {"no such process", unused_pid(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leads_thread_group(c.pid), c.leads);
    }
    const auto thread_stat = read_proc_stat(thread_pid);
    const auto own_stat = read_proc_stat(::getpid());
    ASSERT_TRUE(thread_stat && own_stat);
    EXPECT_EQ(thread_stat->name, own_stat->name);
    EXPECT_FALSE(thread_stat->ended());

    done.set_value();
    thread.join();
    ASSERT_TRUE(child) << child.error();
    child->kill(SIGKILL);
    EXPECT_TRUE(child->wait());
}

}  // namespace
}  // namespace pallorin
