// The end of a session through pallorin-harness: whatever ends it (its input, or a signal to its
// whole process group as a terminal's Ctrl+C or the end of a desktop session sends), a running
// recording is stopped and stored, a start still arming leaves no file, and the stop is bounded
// however often the recorder reports. One program per data folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Harness;
using test::runs;
using test::TempDir;

const std::string kRealRecorder = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";

// How the session ends: its input closes (0) or the signal reaches the harness's whole group.
struct Ending {
    const char* name;
    int signal;
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

int end_session(Harness& harness, const Ending& ending) {
    return ending.signal != 0 ? harness.signal_group_and_wait(ending.signal) : harness.finish();
}

int expected_code(const Ending& ending) { return ending.signal != 0 ? 128 + ending.signal : 0; }

class SessionEndTest : public ::testing::Test {
protected:
    std::filesystem::path data_dir() const { return home.path() / "com.pallorin.app"; }

    std::string meetings() const {
        return test::run_sqlite(data_dir() / "meetings.db", "SELECT wav_path, status FROM meetings;");
    }

    std::vector<std::string> recordings() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "recordings")) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    // A stand-in recorder written as a shell script; "$DIR" in its body is the test's folder.
    std::string fake_recorder(const std::string& body) const {
        const auto path = home.path() / "fake-recorder";
        test::write_file(path, "#!/bin/sh\nDIR='" + home.path().string() + "'\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    TempDir home;
};

// Signals a terminal or a desktop session sends to the program's group, each three times: the
// recorder used to get them as well, and then no meeting was stored in about half the runs.
class RecordingAtTheEnd : public SessionEndTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(RecordingAtTheEnd, IsStoppedAndStored) {
    ASSERT_TRUE(std::filesystem::exists(kRealRecorder)) << "build pallorin-recorder first";
    const Ending& ending = GetParam();
    const int runs_of_this_ending = ending.signal != 0 ? 3 : 1;
    for (int run = 0; run < runs_of_this_ending; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::string wav;
        {
            Harness harness(home.path(), {{"PALLORIN_RECORDER_BIN", kRealRecorder}, {"PALLORIN_TEST_TONE", "1"}}, true);
            auto started = harness.call("recorder_start", {{"sources", json::array({"mic"})}});
            ASSERT_EQ(started["ok"], true) << started.dump();
            wav = started["value"];
            // Some audio is in the file before the session ends.
            ASSERT_TRUE(eventually(
                [&] {
                    (void)harness.call("boot_plan");
                    for (const auto& line : harness.events) {
                        if (line["event"] == "recorder-event" && line["payload"]["event"] == "level") return true;
                    }
                    return false;
                },
                30s));
            EXPECT_EQ(end_session(harness, ending), expected_code(ending)) << harness.stderr_text();
        }
        EXPECT_NE(meetings().find(wav + "|recorded\n"), std::string::npos) << meetings();
        EXPECT_GT(std::filesystem::file_size(wav), 44u);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, RecordingAtTheEnd,
                         ::testing::Values(Ending{"InputCloses", 0}, Ending{"GroupTerminated", SIGTERM},
                                           Ending{"GroupInterrupted", SIGINT}, Ending{"GroupHungUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that is still arming when the session ends: its recorder made the file (a header)
// and never reports `started`.
class ArmingAtTheEnd : public SessionEndTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ArmingAtTheEnd, LeavesNoFileAndNoMeeting) {
    const Ending& ending = GetParam();
    const auto recorder = fake_recorder(R"SH(echo '{"event":"ready"}'
IFS= read -r line
path=$(printf '%s' "$line" | sed 's/.*"out_path":"\([^"]*\)".*/\1/')
printf 'RIFF\044\000\000\000WAVEfmt \020\000\000\000\001\000\001\000\200\076\000\000\000\175\000\000\002\000\020\000data\000\000\000\000' > "$path"
echo "$$" > "$DIR/arming-pid"
exec sleep 300
)SH");
    Harness harness(home.path(), {{"PALLORIN_RECORDER_BIN", recorder}}, true);
    harness.send({{"id", 1}, {"cmd", "recorder_start"}, {"args", {{"sources", json::array({"mic"})}}}});
    ASSERT_TRUE(eventually([&] { return test::read_file(home.path() / "arming-pid").ends_with('\n'); }, 30s));
    const pid_t arming = std::stoi(test::read_file(home.path() / "arming-pid"));
    ASSERT_EQ(recordings().size(), 1u);
    ASSERT_EQ(std::filesystem::file_size(data_dir() / "recordings" / recordings().front()), 44u);

    EXPECT_EQ(end_session(harness, ending), expected_code(ending)) << harness.stderr_text();
    EXPECT_EQ(recordings(), std::vector<std::string>{});
    EXPECT_EQ(meetings(), "");
    EXPECT_TRUE(eventually([&] { return !runs(arming); }, 10s)) << "the arming recorder still runs";
    if (runs(arming)) ::kill(arming, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Endings, ArmingAtTheEnd,
                         ::testing::Values(Ending{"GroupTerminated", SIGTERM}, Ending{"GroupInterrupted", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recorder that keeps reporting levels after rec_stop and never answers it: the stop at the
// end waits its silence limit in all, not anew with each report.
TEST_F(SessionEndTest, TheStopAtTheEndIsBoundedWhileTheRecorderKeepsReporting) {
    const auto recorder = fake_recorder(R"(echo '{"event":"ready"}'
IFS= read -r line
echo '{"event":"started","out_path":"/nowhere/a.wav","sources":["mic"]}'
IFS= read -r line
echo "$$" > "$DIR/recorder-pid"
while true; do echo '{"event":"level","rms":0.1,"peak":0.2}'; sleep 0.05; done
)");
    Harness harness(home.path(), {{"PALLORIN_RECORDER_BIN", recorder}, {"PALLORIN_RECORDER_WAIT_MS", "1000"}});
    ASSERT_EQ(harness.call("recorder_start", {{"sources", json::array({"mic"})}})["ok"], true);
    harness.close_input();
    const bool ended = eventually(
        [&] {
            harness.read_available();
            return !runs(harness.pid());
        },
        60s);
    if (!ended) harness.kill_now();
    ASSERT_TRUE(ended) << "the harness kept waiting for the stop";
    EXPECT_EQ(harness.finish(), 0);
    EXPECT_EQ(meetings(), "");
    // Given up as a recorder that does not answer: killed, not left recording.
    const pid_t recorder_pid = std::stoi(test::read_file(home.path() / "recorder-pid"));
    EXPECT_FALSE(runs(recorder_pid));
    if (runs(recorder_pid)) ::kill(recorder_pid, SIGKILL);
}

TEST_F(SessionEndTest, ASecondProgramOnTheSameDataFolderEndsTouchingNothing) {
    Harness first(home.path());
    ASSERT_EQ(first.call("list_meetings")["ok"], true);
    const std::string log = test::read_file(data_dir() / "logs" / "pallorin.log");

    Harness second(home.path());
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.stderr_text(),
              "Pallorin is already running with the data folder " + data_dir().string() + ".\n");
    EXPECT_EQ(test::read_file(data_dir() / "logs" / "pallorin.log"), log);

    // Another data folder is another program's.
    TempDir other_home;
    Harness other(other_home.path());
    EXPECT_EQ(other.call("list_meetings")["ok"], true);
    EXPECT_EQ(other.finish(), 0);

    // The lock goes with the program that held it.
    EXPECT_EQ(first.finish(), 0);
    Harness later(home.path());
    EXPECT_EQ(later.call("list_meetings")["ok"], true);
    EXPECT_EQ(later.finish(), 0);
}

}  // namespace
}  // namespace pallorin
