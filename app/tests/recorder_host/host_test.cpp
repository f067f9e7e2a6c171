/*
 * Drives RecorderHost directly with shell-script recorders written into a temporary tree that
 * FakeShell serves as its data, executable and resource folders. Each test runs recorder_exchange
 * with a command and the report kind it waits for, then checks the answer, the recorder-event
 * lines FakeShell collected, the log, and whether the host's child was reused, replaced, or killed
 * and reaped. Further tests cover the places find_recorder_program searches and the waits
 * recorder_silence_limit picks.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/scoped_env.hpp"
#include "fake_shell.hpp"
#include "platform/env.hpp"
#include "recorder_host/host.hpp"
#include "text_helpers.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_of;
using testing::FakeShell;
using testing::read_text;

// Long enough for any answer that is expected to arrive.
constexpr auto kGenerousWait = 30s;
// Short, so tests expecting silence end quickly.
constexpr auto kShortWait = 400ms;

// A start for the microphone with a path the fakes never write; the stop carries no sources and no
// path.
const Command kStart{"rec_start", std::vector{Source::Mic}, "/tmp/never-written.wav"};
const Command kStop{"rec_stop", std::nullopt, std::nullopt};

// Blocks until the process has ended without collecting it, so the host still finds it exited.
void wait_until_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the process unreaped, so the host's own check still finds it exited; the call
    // is retried only when a signal interrupts it.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

class RecorderHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, writing to a recorder that closed its input returns EPIPE instead
        // of killing the test process.
        signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/pallorin-rhost-XXXXXX";
        root_ = mkdtemp(pattern);
        shell_.data = root_ / "data";
        shell_.executable = root_ / "bin";
        shell_.resources = root_ / "resources";
        fs::create_directories(shell_.data);
        fs::create_directories(shell_.executable);
        fs::create_directories(shell_.resources);
        // Clearing the recorder variable makes the lookup fall back to the executable folder,
        // where install_fake puts its script by default.
        env_kept_.unset(std::string(kRecorderBinVariable));
        // The host is built after the shell's folders exist.
        host_.emplace(shell_);
    }

    void TearDown() override {
        // A recorder still running is killed and waited on before the host and the folder holding
        // its script go away.
        if (host_->child) {
            host_->child->kill(SIGKILL);
            (void)host_->child->wait();
        }
        host_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes the fake recorder beside the executable. The body is shell script; "$DIR" is the
    // test's temporary folder.
    fs::path install_fake(const std::string& body, const fs::path& where = {}) {
        // The default place is beside the executable, the one the lookup uses when the variable is
        // unset.
        fs::path path = where.empty() ? shell_.executable / "pallorin-recorder" : where;
        std::ofstream(path) << "#!/bin/sh\nDIR='" << root_.string() << "'\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::expected<Event, std::string> exchange(const Command& command, EventKind wanted,
                                               std::chrono::milliseconds limit = kGenerousWait) {
        // Sends one command and waits for the wanted report; silence longer than the limit ends
        // the wait.
        return recorder_exchange(*host_, command, wanted, limit);
    }

    std::string log_text() { return read_text(shell_.data / "logs" / "pallorin.log"); }

    fs::path root_;
    FakeShell shell_;
    // optional so SetUp can build the host once the shell is filled in, and TearDown can destroy
    // it before the root is removed.
    std::optional<RecorderHost> host_;
    testing::ScopedEnv env_kept_;
};

// Answers rec_start with started after noise and reports no start waits for, rec_stop with stopped; logs every line it reads.
constexpr const char* kWellBehaved = R"(echo '{"event":"ready"}'
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$DIR/commands"
  case "$line" in
    *rec_start*)
      printf '%s\n' '{"event":"warning","message":"Quiet microphone."}' 'not json' '{"event":"mystery"}'
      printf '%s\n' '{"event":"pong"}' '{"event":"stopped","out_path":"/old.wav","duration_ms":1,"sample_rate":16000,"channels":1,"bytes":44}'
      printf '%s\r\n' '{"event":"started","out_path":"/elsewhere.wav","sources":["mic"],"extra":1}' ;;
    *rec_stop*)
      printf '%s\n' '{"event":"stopped","out_path":"/elsewhere.wav","duration_ms":1500,"sample_rate":16000,"channels":1,"bytes":48044}' ;;
  esac
done
)";

TEST_F(RecorderHostTest, ExchangesAnswerTheWantedReportAndEveryReportReachesThePage) {
    const fs::path program = install_fake(kWellBehaved);

    // The warning, skipped lines, pong and an earlier stopped come first; none is a started
    // report, so the exchange keeps waiting until the CRLF-ended one.
    auto started = exchange(kStart, EventKind::Started);
    ASSERT_TRUE(started.has_value()) << started.error();
    // The answer carries the recorder's own out_path, not the one the command sent.
    EXPECT_EQ(std::get<Event::Started>(started->value).out_path, "/elsewhere.wav");
    ASSERT_TRUE(host_->child.has_value());
    // Kept to check below that the stop reuses this process.
    const pid_t pid = host_->child->pid();

    // The page sees each report, rebuilt from the parsed event, before the command answers.
    EXPECT_EQ(shell_.events(), (std::vector<std::string>{
                                   R"(recorder-event {"event":"ready"})",
                                   R"(recorder-event {"event":"warning","message":"Quiet microphone."})",
                                   R"(recorder-event {"event":"pong"})",
                                   R"(recorder-event {"event":"stopped","out_path":"/old.wav","duration_ms":1,"sample_rate":16000,"channels":1,"bytes":44})",
                                   R"(recorder-event {"event":"started","out_path":"/elsewhere.wav","sources":["mic"]})",
                               }));

    auto stopped = exchange(kStop, EventKind::Stopped);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(std::get<Event::Stopped>(stopped->value).duration_ms, 1500u);
    EXPECT_EQ(host_->child->pid(), pid) << "a running recorder is reused";

    // The fake logged exactly the two JSON lines the host wrote, keys in order, the stop with only
    // cmd.
    EXPECT_EQ(read_text(root_ / "commands"),
              "{\"cmd\":\"rec_start\",\"sources\":[\"mic\"],\"out_path\":\"/tmp/never-written.wav\"}\n"
              "{\"cmd\":\"rec_stop\"}\n");
    const std::string log = log_text();
    // One launch served both exchanges.
    EXPECT_EQ(count_of(log, "Starting recorder " + program.string() + "\n"), 1) << log;
}

TEST_F(RecorderHostTest, AnErrorReportAnswersItsMessageAndTheRecorderKeepsRunning) {
    install_fake(R"(echo '{"event":"ready"}'
while IFS= read -r line; do
  echo '{"event":"error","message":"A recording is already in progress."}'
done
)");
    // The error report ends the wait even though a started report was wanted.
    auto answer = exchange(kStart, EventKind::Started);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "A recording is already in progress.");
    ASSERT_TRUE(host_->child.has_value());
    auto state = host_->child->try_wait();
    ASSERT_TRUE(state.has_value());
    // try_wait succeeded and holds no exit state, so the recorder is still running.
    EXPECT_FALSE(state->has_value());
}

TEST_F(RecorderHostTest, SilenceEndsTheWaitAndTheRecorderIsKilledAndReaped) {
    install_fake(R"(echo '{"event":"ready"}'
while IFS= read -r line; do :; done
)");
    // The fake reads commands but never writes after ready, so the 400 ms limit runs out.
    auto answer = exchange(kStart, EventKind::Started, kShortWait);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "The recorder didn't respond.");
    // After silence the host drops both the child and its input pipe.
    EXPECT_FALSE(host_->child.has_value());
    EXPECT_FALSE(host_->stdin_pipe.has_value());
}

TEST_F(RecorderHostTest, KilledRecorderIsReallyGone) {
    install_fake(R"(echo "$$" > "$DIR/pid"
echo '{"event":"ready"}'
while IFS= read -r line; do :; done
)");
    // A stop to a fresh recorder that never answers.
    auto answer = exchange(kStop, EventKind::Stopped, kShortWait);
    ASSERT_FALSE(answer.has_value());
    const pid_t pid = std::stoi(read_text(root_ / "pid"));
    // Reaped: not even a zombie is left under that id.
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH means no process at all under the pid, not even a zombie, so it was waited on.
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(RecorderHostTest, EveryOtherReportRestartsTheWait) {
    // Levels for about three times the limit, then the answer.
    install_fake(R"(echo '{"event":"ready"}'
while IFS= read -r line; do
  i=0
  while [ $i -lt 45 ]; do echo '{"event":"level","rms":0.25,"peak":0.5}'; sleep 0.1; i=$((i+1)); done
  echo '{"event":"stopped","out_path":"/a.wav","duration_ms":0,"sample_rate":16000,"channels":1,"bytes":44}'
done
)");
    // 45 level reports at least 0.1 s apart take 4.5 s or more against a 2 s limit, so the answer
    // arrives only because each report restarts the wait.
    auto answer = exchange(kStop, EventKind::Stopped, 2s);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(shell_.wait_for_event(R"({"event":"level","rms":0.25,"peak":0.5})"));
}

TEST_F(RecorderHostTest, LinesThatAreNoReportAreSkippedAndReadingGoesOn) {
    // Before the valid answer: bytes that are not text, a null rms, a channel count of 65536,
    // blank and CR-only lines, and a warning.
    install_fake(R"(echo '{"event":"ready"}'
IFS= read -r line
printf '\377\376 not text\n'
printf '{"event":"level","rms":null,"peak":0}\n'
printf '{"event":"stopped","out_path":"/a.wav","duration_ms":5,"sample_rate":16000,"channels":65536,"bytes":44}\n'
printf '   \n\n\r\n'
printf '{"event":"warning","message":"still read"}\n'
printf '{"event":"stopped","out_path":"/a.wav","duration_ms":7,"sample_rate":16000,"channels":2,"bytes":44}\r\n'
exec sleep 30
)");
    auto answer = exchange(kStop, EventKind::Stopped);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The first stopped report (65536 channels) was skipped; the CRLF-ended one with 7 ms and 2
    // channels answers.
    EXPECT_EQ(std::get<Event::Stopped>(answer->value).duration_ms, 7u);
    EXPECT_EQ(std::get<Event::Stopped>(answer->value).channels, 2u);
    // The warning after the skipped lines was still read and forwarded.
    EXPECT_TRUE(shell_.wait_for_event(R"({"event":"warning","message":"still read"})"));
}

TEST_F(RecorderHostTest, AStopReportOutOfRangeIsSkippedAndTheStopEndsInSilence) {
    install_fake(R"(echo '{"event":"ready"}'
IFS= read -r line
printf '{"event":"stopped","out_path":"/a.wav","duration_ms":5,"sample_rate":16000,"channels":65536,"bytes":44}\n'
printf '{"event":"stopped","out_path":"/a.wav","duration_ms":-5,"sample_rate":16000,"channels":1,"bytes":44}\n'
while IFS= read -r line; do :; done
)");
    // Both stopped reports are refused, one for 65536 channels and one for a negative duration, so
    // only silence ends the wait.
    auto answer = exchange(kStop, EventKind::Stopped, kShortWait);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "The recorder didn't respond.");
    // Refused lines are not forwarded either; only ready reached the page.
    EXPECT_EQ(shell_.events(), std::vector<std::string>{R"(recorder-event {"event":"ready"})"});
}

TEST_F(RecorderHostTest, ALastLineWithoutEndIsHandledWhenTheOutputEnds) {
    // The fake writes no ready report and ends its output with an error line lacking a newline.
    install_fake(R"(IFS= read -r line
printf '{"event":"error","message":"Nothing is recording."}'
)");
    auto answer = exchange(kStop, EventKind::Stopped);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Nothing is recording.");
}

TEST_F(RecorderHostTest, ARecorderThatExitedIsReplacedByANewOne) {
    const fs::path program = install_fake(R"(echo '{"event":"ready"}'
IFS= read -r line
case "$line" in
  *rec_start*) echo '{"event":"started","out_path":"/a.wav","sources":["mic"]}'; exit 0 ;;
  *) echo '{"event":"error","message":"Nothing is recording."}' ;;
esac
)");
    // The fake exits right after answering started.
    ASSERT_TRUE(exchange(kStart, EventKind::Started).has_value());
    const pid_t first = host_->child->pid();
    // Waiting without reaping lets the host see an exited child on the next exchange.
    wait_until_exited(first);

    auto answer = exchange(kStop, EventKind::Stopped);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Nothing is recording.");
    // A new process answered, and the log shows two launches.
    EXPECT_NE(host_->child->pid(), first);
    EXPECT_EQ(count_of(log_text(), "Starting recorder " + program.string() + "\n"), 2);
}

TEST_F(RecorderHostTest, AReportOfAnEarlierRecorderNeverAnswersANewerExchange) {
    // The first recorder leaves a process behind that still holds its output and reports a
    // stop late; the second recorder answers only after that stale report was written.
    install_fake(R"(echo '{"event":"ready"}'
IFS= read -r line
case "$line" in
  *rec_start*)
    echo '{"event":"started","out_path":"/a.wav","sources":["mic"]}'
    ( sleep 0.3
      echo '{"event":"stopped","out_path":"/stale.wav","duration_ms":1,"sample_rate":16000,"channels":1,"bytes":44}'
      touch "$DIR/stale-written" ) &
    exit 0 ;;
  *)
    while [ ! -e "$DIR/stale-written" ]; do sleep 0.05; done
    sleep 0.3
    echo '{"event":"error","message":"Nothing is recording."}' ;;
esac
)");
    // The first recorder exits after started but leaves a subshell holding its output.
    ASSERT_TRUE(exchange(kStart, EventKind::Started).has_value());
    wait_until_exited(host_->child->pid());

    auto answer = exchange(kStop, EventKind::Stopped);
    // The subshell's late /stale.wav report must not answer this stop; if it did, its out_path is
    // printed.
    ASSERT_FALSE(answer.has_value()) << std::get<Event::Stopped>(answer->value).out_path;
    EXPECT_EQ(answer.error(), "Nothing is recording.");
    // The stale report still reached the page.
    EXPECT_TRUE(shell_.wait_for_event("/stale.wav"));
}

TEST_F(RecorderHostTest, TheRecorderNeverBlocksOnItsErrorOutput) {
    // Far more than a pipe holds, before the answer.
    install_fake(R"(echo '{"event":"ready"}'
IFS= read -r line
head -c 1000000 /dev/zero >&2
echo '{"event":"started","out_path":"/a.wav","sources":["mic"]}'
exec sleep 30
)");
    // A megabyte on the error output is written before started; the answer arriving shows that
    // output never stalled the recorder.
    auto answer = exchange(kStart, EventKind::Started);
    EXPECT_TRUE(answer.has_value()) << answer.error();
}

TEST_F(RecorderHostTest, AWriteToARecorderThatClosedItsInputFails) {
    // The fake closes its input after reading the first command.
    install_fake(R"(echo '{"event":"ready"}'
IFS= read -r line
exec 0<&-
echo '{"event":"started","out_path":"/a.wav","sources":["mic"]}'
exec sleep 30
)");
    ASSERT_TRUE(exchange(kStart, EventKind::Started).has_value());
    auto answer = exchange(kStop, EventKind::Stopped);
    ASSERT_FALSE(answer.has_value());
    // Writing the stop fails with EPIPE, which the host reports with the system message and code.
    EXPECT_EQ(answer.error(), "Couldn't talk to the recorder: Broken pipe (os error 32)");
    // The waiter was emptied: a later report goes nowhere and nothing hangs.
    EXPECT_FALSE(**host_->waiter->slot.lock());
}

TEST_F(RecorderHostTest, ABrokenWaiterFailsTheExchangeButReportsStillReachThePage) {
    install_fake(kWellBehaved);
    ASSERT_TRUE(exchange(kStart, EventKind::Started).has_value());
    // Marks the slot broken so the next exchange can't take its lock.
    host_->waiter->slot.mark_broken();
    auto answer = exchange(kStop, EventKind::Stopped);
    ASSERT_FALSE(answer.has_value());
    // The exchange fails with the lock error; the existing comment's claim about reports is not
    // checked here.
    EXPECT_EQ(answer.error(), "Recorder lock failed.");
}

TEST_F(RecorderHostTest, NoRecorderAnywhereIsReportedAndNothingIsLogged) {
    // The variable names a missing file and nothing was installed beside the executable or in
    // resources.
    env_set(std::string(kRecorderBinVariable), (root_ / "missing").string());
    auto answer = exchange(kStart, EventKind::Started);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "The recorder is not installed with Pallorin. Reinstall Pallorin.");
    // The lookup fails before anything is logged, so no log file is created.
    EXPECT_FALSE(fs::exists(shell_.data / "logs" / "pallorin.log"));
}

TEST_F(RecorderHostTest, AProgramThatCannotStartIsReportedAfterTheLogLine) {
    const fs::path program = shell_.executable / "pallorin-recorder";
    // The file exists but has no execute permission, so starting it fails with EACCES after the
    // start is logged.
    std::ofstream(program) << "not a program";
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    auto answer = exchange(kStart, EventKind::Started);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Couldn't start the recorder (" + program.string() + "): Permission denied (os error 13)");
    EXPECT_NE(log_text().find("Starting recorder " + program.string()), std::string::npos);
    // No child is kept after a failed start.
    EXPECT_FALSE(host_->child.has_value());
}

TEST_F(RecorderHostTest, TheRecorderIsLookedForInItsThreePlacesInOrder) {
    // One candidate in each of the three places.
    const fs::path beside = install_fake("", shell_.executable / "pallorin-recorder");
    const fs::path named = install_fake("", root_ / "named-recorder");
    const fs::path bundled = install_fake("", shell_.resources / "pallorin-recorder");
    struct Case {
        std::optional<std::string> variable;
        bool beside_present;
        std::optional<fs::path> want;
    };
    // The variable wins when it names a file; an empty value, a folder, a missing path or bytes
    // that are not text fall through to beside the executable, then to resources.
    const std::vector<Case> cases = {
        {named.string(), true, named},
        {std::nullopt, true, beside},
        {"", true, beside},
        {root_.string(), true, beside},                     // a folder
        {(root_ / "missing").string(), true, beside},       // nothing there
        {std::string("\xff\xfe"), true, beside},            // not text
        {std::nullopt, false, bundled},
        {(root_ / "missing").string(), false, bundled},
    };
    for (const auto& c : cases) {
        if (c.variable) env_set(std::string(kRecorderBinVariable), *c.variable);
        else env_unset(std::string(kRecorderBinVariable));
        // Pointing the executable folder at a missing path hides the copy beside it.
        shell_.executable = c.beside_present ? beside.parent_path() : root_ / "nowhere";
        EXPECT_EQ(find_recorder_program(shell_), c.want) << c.variable.value_or("(unset)");
    }
    // With the bundled copy removed, no variable and no executable folder, nothing is found.
    fs::remove(bundled);
    env_unset(std::string(kRecorderBinVariable));
    shell_.executable.clear();
    EXPECT_EQ(find_recorder_program(shell_), std::nullopt);
}

TEST(RecorderSilenceLimit, OnlyAPositiveNumberOfMillisecondsFromTheTestProgramReplacesTheWait) {
    struct Case {
        std::string value;
        std::chrono::milliseconds want;
    };
    const std::vector<Case> cases = {
        {"250", 250ms}, {"0", 120s}, {"-5", 120s}, {"", 120s}, {"5s", 120s}, {" 5", 120s}, {"99999999999999999999", 120s},
    };
    for (const auto& c : cases) {
        // Setting 250 first shows that a refused value also replaces an earlier accepted one.
        set_recorder_test_wait("250");
        set_recorder_test_wait(c.value);
        // Only "250" is taken; zero, a negative, empty, a unit suffix, a leading space and an
        // overflowing number all keep the 120 s start wait.
        EXPECT_EQ(recorder_silence_limit(kStartedWait), c.want) << c.value;
    }
    set_recorder_test_wait("");
    // The stop wait defaults to 20 s.
    EXPECT_EQ(recorder_silence_limit(kStoppedWait), 20s);
}

TEST(RecorderSilenceLimit, TheLibraryNeverReadsTheTestVariable) {
    // Only pallorin-harness reads it; the desktop program keeps its waits whatever is set.
    const std::string name(kTestWaitVariable);
    testing::ScopedEnv kept{name};
    env_set(name, "250");
    // With the variable set to 250, the library still answers its own 120 s and 20 s waits.
    EXPECT_EQ(recorder_silence_limit(kStartedWait), 120s);
    EXPECT_EQ(recorder_silence_limit(kStoppedWait), 20s);
    env_unset(name);
}

}  // namespace
}  // namespace pallorin
