// A second start on a data folder through pallorin-harness: beside a first program that runs it
// ends at once; beside one whose exit has begun it waits for that exit, however long the exit may
// take, and then starts; beside one stuck in its exit it says so and ends; a killed first program
// leaves nothing behind that holds up a start; a folder that cannot be locked is used without the
// lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Harness;
using test::runs;
using test::TempDir;

constexpr const char* kWaitingLine = "Waiting for the Pallorin that is ending on this data folder.";
constexpr const char* kRecorderWaitVariable = "PALLORIN_RECORDER_WAIT_MS";

// A recorder that records until it is asked to stop, then never answers: the exit that stops it
// lasts the recorder wait the test gives. It notes its process id and the moment the stop came.
constexpr const char* kSilentOnStopRecorder = R"(echo '{"event":"ready"}'
IFS= read -r line
echo "$$" > "$DIR/recorder-pid"
echo '{"event":"started","out_path":"/nowhere/a.wav","sources":["mic"]}'
IFS= read -r line
: > "$DIR/stopping"
exec sleep 300
)";
// Long enough that a second start surely comes while the first one's exit still waits.
constexpr const char* kExitStopWaitMs = "4000";
// What the second start outwaits is the exit's longest time: short for a test program whose
// recorder wait is short.
constexpr const char* kShortRecorderWaitMs = "1000";

class SecondStartTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The first program's recorder when the program was killed before it could end it.
        const auto pid_file = home.path() / "recorder-pid";
        if (!std::filesystem::exists(pid_file)) return;
        const pid_t recorder = std::stoi(test::read_file(pid_file));
        if (runs(recorder)) ::kill(recorder, SIGKILL);
    }

    std::filesystem::path data_dir() const { return home.path() / "com.pallorin.app"; }

    std::string log() const { return test::read_file(data_dir() / "logs" / "pallorin.log"); }

    std::string taken_text() const {
        return "Pallorin is already running with the data folder " + data_dir().string() + ".\n";
    }

    // A harness recording through the silent-on-stop recorder; its exit waits `stop_wait_ms` for
    // the recorder to answer the stop.
    std::unique_ptr<Harness> start_recording_first(const char* stop_wait_ms = kExitStopWaitMs) {
        const auto recorder = home.path() / "fake-recorder";
        test::write_file(recorder, "#!/bin/sh\nDIR='" + home.path().string() + "'\n" + kSilentOnStopRecorder);
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        // A group of its own, whose parent (this test) is outside it: held stopped, it is never
        // in an orphaned group that the kernel wakes with SIGCONT when another process of the
        // test's group ends (a test runner may start the test in a session of its own).
        auto first = std::make_unique<Harness>(
            home.path(),
            std::vector<std::pair<std::string, std::string>>{{"PALLORIN_RECORDER_BIN", recorder.string()},
                                                             {kRecorderWaitVariable, stop_wait_ms}},
            true);
        auto started = first->call("recorder_start", {{"sources", json::array({"mic"})}});
        if (started["ok"] != true) ADD_FAILURE() << started.dump();
        return first;
    }

    // Ends the first harness's input and returns once its exit has asked the recorder to stop.
    void begin_exit(Harness& first) {
        first.close_input();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.path() / "stopping"); }, 60s))
            << "the first program's exit never asked the recorder to stop";
    }

    TempDir home;
};

// The first program's exit, its recorder answering no stop, lasts the recorder wait it was given.
struct EndingCase {
    const char* name;
    const char* stop_wait_ms;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndingFirst : public SecondStartTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingFirst, TheSecondStartWaitsForItsEndAndThenStarts) {
    auto first = start_recording_first(GetParam().stop_wait_ms);
    begin_exit(*first);
    ASSERT_TRUE(runs(first->pid())) << "the first program's exit is over already";

    // The same program as the first one, with the same recorder wait.
    Harness second(home.path(), {{kRecorderWaitVariable, GetParam().stop_wait_ms}});
    auto listed = second.call("list_meetings");
    ASSERT_EQ(listed["ok"], true) << listed.dump() << second.stderr_text();
    // It served only once the first one had ended: never two programs on the folder at once.
    EXPECT_FALSE(runs(first->pid()));
    EXPECT_EQ(first->finish(), 0) << first->stderr_text();
    EXPECT_NE(log().find(kWaitingLine), std::string::npos) << log();

    // The second one holds the folder now, as any first start does.
    Harness third(home.path());
    EXPECT_EQ(third.finish(), 1);
    EXPECT_EQ(third.stderr_text(), taken_text());
    EXPECT_EQ(second.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Exits, EndingFirst,
                         ::testing::Values(EndingCase{"AShortOne", kExitStopWaitMs},
                                           // The stop alone takes half a minute.
                                           EndingCase{"OneOfHalfAMinute", "30000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A first program stopped in the middle of its exit never ends it: the second start waits past
// the exit's longest time, then says why it ends, and touches nothing.
TEST_F(SecondStartTest, BesideAProgramStuckInItsExitItSaysSoAndEnds) {
    auto first = start_recording_first();
    begin_exit(*first);
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return pallorin::testing::process_state(first->pid()) == 'T'; }))
        << "the first program never stopped";

    Harness second(home.path(), {{kRecorderWaitVariable, kShortRecorderWaitMs}});
    const int status = second.finish();
    // Still held stopped all along: nothing else let it go on.
    EXPECT_EQ(pallorin::testing::process_state(first->pid()), 'T');
    ::kill(first->pid(), SIGCONT);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(second.stderr_text(), "Pallorin is still ending on the data folder " + data_dir().string() +
                                        "; try again when it has closed.\n");
    const std::string after = log();
    EXPECT_NE(after.find(kWaitingLine), std::string::npos) << after;
    // Only the first one ever opened.
    const auto opened = after.find("Pallorin opened.");
    EXPECT_TRUE(opened != std::string::npos && opened == after.rfind("Pallorin opened.")) << after;

    // Let go, the first one ends its exit as it would have.
    EXPECT_EQ(first->finish(), 0) << first->stderr_text();
}

// A recording is work, not an ending: the second start ends at once, without waiting.
TEST_F(SecondStartTest, BesideAProgramThatRecordsItEndsAtOnce) {
    auto first = start_recording_first();
    const std::string log_before = log();

    Harness second(home.path());
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.stderr_text(), taken_text());
    EXPECT_EQ(log(), log_before);
    EXPECT_EQ(first->call("list_meetings")["ok"], true);
}

// When the first program was killed: whatever it was doing, nothing of it makes a start wait.
struct KilledCase {
    const char* name;
    bool during_exit;
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class KilledFirst : public SecondStartTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledFirst, LeavesNothingThatHoldsUpTheNextStart) {
    auto first = start_recording_first();
    if (GetParam().during_exit) begin_exit(*first);
    first->kill_now();

    Harness second(home.path());
    auto listed = second.call("list_meetings");
    ASSERT_EQ(listed["ok"], true) << listed.dump() << second.stderr_text();
    EXPECT_EQ(log().find(kWaitingLine), std::string::npos) << log();
    EXPECT_EQ(second.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledFirst,
                         ::testing::Values(KilledCase{"WhileRecording", false}, KilledCase{"DuringItsExit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lock files that cannot be opened, made for real: the program logs why and runs without the lock,
// and so does a second one on the same folder.
struct UnlockableCase {
    const char* name;
    void (*make)(const std::filesystem::path& lock_file, const std::filesystem::path& elsewhere);
    int error;
};

void PrintTo(const UnlockableCase& c, std::ostream* os) { *os << c.name; }

class UnlockableFolder : public SecondStartTest, public ::testing::WithParamInterface<UnlockableCase> {};

TEST_P(UnlockableFolder, IsUsedWithoutTheLockAndSaysSo) {
    const auto lock_file = data_dir() / "pallorin.lock";
    std::filesystem::create_directories(data_dir());
    GetParam().make(lock_file, home.path() / "elsewhere");

    Harness first(home.path());
    ASSERT_EQ(first.call("list_meetings")["ok"], true) << first.stderr_text();
    const std::string line =
        "Going on without the data folder lock: " + lock_file.string() + ": " + os_error_text(GetParam().error) + "\n";
    EXPECT_NE(log().find(line), std::string::npos) << log();

    Harness second(home.path());
    EXPECT_EQ(second.call("list_meetings")["ok"], true) << second.stderr_text();
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnlockableFolder,
    ::testing::Values(
        UnlockableCase{"AFolder", [](const auto& lock_file, const auto&) { std::filesystem::create_directory(lock_file); },
                       EISDIR},
        // The lock file is never followed out of the data folder.
        UnlockableCase{"ASymbolicLink",
                       [](const auto& lock_file, const auto& elsewhere) {
                           test::write_file(elsewhere, "");
                           std::filesystem::create_symlink(elsewhere, lock_file);
                       },
                       ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin
