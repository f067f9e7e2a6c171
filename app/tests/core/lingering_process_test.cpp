// wait_then_end with real child processes: one that ends by itself within its linger is left to
// end, one that lingers is killed, one that cannot be made to go is given up on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/lingering_process.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds linger;
    // The signal that ended it, 0 when it exited by itself.
    int killed_by;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WaitThenEnd : public ::testing::TestWithParam<Case> {};

TEST_P(WaitThenEnd, LeavesAProcessThatEndsAndKillsOneThatLingers) {
    const Case& c = GetParam();
    SpawnOptions options;
    options.argv = c.argv;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    // Its status is left for its owner, as the recorder host leaves it.
    EXPECT_TRUE(wait_then_end(pid, c.linger, [&] { return child_process_ended(pid); }));
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    if (c.killed_by == 0) {
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        EXPECT_EQ(WTERMSIG(*status), c.killed_by);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Processes, WaitThenEnd,
    ::testing::Values(Case{"EndsWithinItsLinger", {"/bin/sh", "-c", "sleep 0.2"}, 10s, 0},
                      Case{"Lingers", {"/bin/sleep", "300"}, 200ms, SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

// `kill` runs once the linger has passed, and only when the process has not gone; a process that
// never goes is given up on.
TEST(WaitThenEndGivesUp, KillsOnceAndAnswersFalseWhenItNeverGoes) {
    int kills = 0;
    EXPECT_FALSE(wait_then_end(50ms, [] { return false; }, [&] { ++kills; }));
    EXPECT_EQ(kills, 1);

    kills = 0;
    EXPECT_TRUE(wait_then_end(50ms, [] { return true; }, [&] { ++kills; }));
    EXPECT_EQ(kills, 0);
}

}  // namespace
}  // namespace pallorin
