// The real pallorin-recorder over pipes, recording the test tone; no sound server is needed.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "info_plist.hpp"
#include "recorder_child.hpp"
#include "written_plist.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

using namespace testing_support;
using nlohmann::json;

// Asks the recorder for its test tone. The constructor first drops the inherited tone variables,
// then adds these back.
const std::map<std::string, std::string> kTone = {{"PALLORIN_TEST_TONE", "1"}};
// The expected lines are compared byte for byte, so key order and spacing in the recorder's output
// matter.
constexpr char kReady[] = R"({"event":"ready"})";
constexpr char kPong[] = R"({"event":"pong"})";
constexpr char kUnrecognized[] = R"({"event":"error","message":"Unrecognized recorder command."})";

// Builds the command as text. sources is raw JSON text, out_path is escaped through
// json(...).dump(), and the result ends in a newline.
std::string rec_start(const fs::path& out, const std::string& sources) {
    return R"({"cmd":"rec_start","sources":)" + sources + R"(,"out_path":)" + json(out.string()).dump() + "}\n";
}

// The exact started line, with keys in the order event, out_path, sources.
std::string started(const fs::path& out, const std::string& sources) {
    return R"({"event":"started","out_path":)" + json(out.string()).dump() + R"(,"sources":)" + sources + "}";
}

// A clean exit means a normal exit with status 0 and nothing in the standard error pipe.
void expect_clean_exit(RecorderChild& child) {
    const auto status = child.wait_exit();
    ASSERT_TRUE(status) << "the recorder did not exit";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(child.standard_error(), "");
}

// Input closed before any command gives only the ready line and exit 0.
TEST(RecorderProcess, EmptyInputWritesOnlyTheReadyLine) {
    RecorderChild child;
    child.close_input();
    EXPECT_EQ(child.rest(), std::vector<std::string>{kReady});
    expect_clean_exit(child);
}

TEST(RecorderProcess, AnswersEachLineWithoutARecording) {
    struct Case {
        std::string input;
        std::vector<std::string> output;
    };
    const std::string nothing = R"({"event":"error","message":"Nothing is recording."})";
    const std::string choose = R"({"event":"error","message":"Choose the microphone, system audio, or both."})";
    // The cases cover blanks and CRLF being accepted, blank lines answered with nothing, and
    // trailing text, duplicate keys, unknown sources and a missing or non-string out_path being
    // unrecognized. Empty sources, a second stop and a final line without a newline are covered
    // too. With 5 MiB of leading spaces, that first line is unrecognized and the next ping still
    // gets a pong.
    const Case cases[] = {
        {"{\"cmd\":\"ping\"}\n", {kPong}},
        {"  {\"cmd\":\"ping\", \"extra\": [1, 2]}  \n", {kPong}},
        {"{\"cmd\":\"ping\"}\r\n", {kPong}},
        {"{\"cmd\":\"ping\"} more\n", {kUnrecognized}},
        {"\n   \n\t\n\r\n\r", {}},
        {"\xE3\x80\x80\xC2\xA0\n", {}},  // Unicode white space only
        {"not json\n{\"cmd\":\"ping\"}\n", {kUnrecognized, kPong}},
        {"{\"cmd\":\"ping\",\"cmd\":\"ping\"}\n", {kUnrecognized}},
        {"{\"cmd\":\"rec_start\",\"sources\":[\"speaker\"],\"out_path\":\"/x.wav\"}\n", {kUnrecognized}},
        {"{\"cmd\":\"rec_start\",\"sources\":[\"mic\"]}\n", {kUnrecognized}},
        {"{\"cmd\":\"rec_start\",\"sources\":[\"mic\"],\"out_path\":1}\n", {kUnrecognized}},
        {"{\"cmd\":\"rec_start\",\"sources\":[],\"out_path\":\"/x.wav\"}\n", {choose}},
        {"{\"cmd\":\"rec_stop\"}\n{\"cmd\":\"rec_stop\"}\n", {nothing, nothing}},
        {"{\"cmd\":\"ping\"}", {kPong}},    // last line without a line end
        {"{\"cmd\":\"ping\"}\r", {kPong}},  // ... also ending in "\r"
        {std::string(5 * 1024 * 1024, ' ') + "{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\"}\n", {kUnrecognized, kPong}},
    };
    for (const auto& c : cases) {
        RecorderChild child;
        // A separate thread writes while this one reads. For the 5 MiB input, the child could
        // block on output that nobody is reading while the test blocks writing input.
        std::thread writer([&] {
            child.send(c.input);
            child.close_input();
        });
        std::vector<std::string> want = {kReady};
        want.insert(want.end(), c.output.begin(), c.output.end());
        // Only the first 80 characters of the input are printed, so the large case stays readable.
        EXPECT_EQ(child.rest(), want) << testing::PrintToString(c.input.substr(0, 80));
        // Joined before child goes out of scope, because the thread uses it.
        writer.join();
        expect_clean_exit(child);
    }
}

// The first ping is answered. The invalid byte in the second line ends the loop with an error, so
// the third ping is never answered, yet the exit is still clean.
TEST(RecorderProcess, BytesThatAreNotUtf8EndTheLoop) {
    RecorderChild child;
    child.send("{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\",\"x\":\"\xFF\"}\n{\"cmd\":\"ping\"}\n");
    EXPECT_EQ(child.rest(), (std::vector<std::string>{
                                kReady, kPong,
                                R"({"event":"error","message":"Couldn't read a recorder command: stream did not contain valid UTF-8"})"}));
    expect_clean_exit(child);
}

// A folder as input makes the first read fail with EISDIR. One error line follows ready, then a
// clean exit.
TEST(RecorderProcess, AnInputThatCannotBeReadEndsTheLoop) {
    TempFolder folder;
    RecorderChild child({}, {}, folder.path().string());  // reading a folder fails
    EXPECT_EQ(child.rest(), (std::vector<std::string>{
                                kReady,
                                R"j({"event":"error","message":"Couldn't read a recorder command: Is a directory (os error 21)"})j"}));
    expect_clean_exit(child);
}

// Records the tone until about `levels` level lines have come, then stops.
json record_tone(RecorderChild& child, const fs::path& out, const std::string& sources, std::size_t levels) {
    // The sequence is: start, require the exact started line, wait until levels total this many,
    // then stop. Level lines are skipped, and the first stopped or error line is returned.
    child.send(rec_start(out, sources));
    EXPECT_EQ(child.next_event(), started(out, sources));
    EXPECT_TRUE(child.wait_for_levels(levels));
    child.send("{\"cmd\":\"rec_stop\"}\n");
    // The answer is the first stopped or error line; nothing else is expected before it.
    while (const auto line = child.next_event()) {
        const json event = json::parse(*line);
        if (event["event"] == "stopped" || event["event"] == "error") return event;
        ADD_FAILURE() << "unexpected line before the answer: " << *line;
    }
    ADD_FAILURE() << "no answer to rec_stop";
    return json();
}

// The summary must agree with the file and have exactly six keys. duration_ms uses integer
// division, for example 12,345 frames × 1000 / 16000 = 771 ms.
void expect_summary_matches_file(const json& stopped, const fs::path& out, std::uint16_t channels) {
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, channels);
    EXPECT_EQ(stopped["event"], "stopped");
    EXPECT_EQ(stopped["out_path"], out.string());
    EXPECT_EQ(stopped["sample_rate"], 16000);
    EXPECT_EQ(stopped["channels"], channels);
    EXPECT_EQ(stopped["bytes"], wav.bytes.size());
    EXPECT_EQ(stopped["duration_ms"], wav.frames() * 1000 / 16000);
    EXPECT_EQ(stopped.size(), 6u);
}

TEST(RecorderProcess, MonoToneRecording) {
    TempFolder folder;
    const fs::path out = folder / "recordings" / "mono.wav";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    // Twenty levels are waited for, and the recording must then last at least 500 ms.
    const json stopped = record_tone(child, out, R"(["mic"])", 20);
    expect_summary_matches_file(stopped, out, 1);
    const WavFile wav = read_wav(out);
    EXPECT_GE(stopped["duration_ms"].get<int>(), 500);
    // The recorded tone begins at zero, and its frequency must be within 1 Hz of 440.
    EXPECT_EQ(wav.samples.front(), 0);
    EXPECT_NEAR(frequency_of(wav.samples, 16000.0), 440.0, 1.0);
    // Levels of a sine of amplitude 0.2: rms about 0.141, peak at most 0.2.
    std::size_t measured = 0;
    for (const auto& line : child.levels()) {
        const json level = json::parse(line);
        ASSERT_TRUE(level["rms"].is_number()) << line;
        // 1e-6 leaves room for rounding. The rms check only uses windows whose peak passed 0.19,
        // which reached near the crest.
        EXPECT_LE(level["peak"].get<double>(), 0.2 + 1e-6);
        if (level["peak"].get<double>() > 0.19) {
            EXPECT_NEAR(level["rms"].get<double>(), 0.2 / std::sqrt(2.0), 0.01) << line;
            ++measured;
        }
    }
    EXPECT_GT(measured, 0u);
    // After stop, closing input gives no further lines and a clean exit.
    child.close_input();
    EXPECT_TRUE(child.rest().empty());
    expect_clean_exit(child);
}

TEST(RecorderProcess, StereoToneRecordingHasMicrophoneLeftAndSystemRight) {
    TempFolder folder;
    const fs::path out = folder / "stereo.wav";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    // Keys in another order are accepted like any other.
    child.send(R"({"out_path":)" + json(out.string()).dump() + R"(,"sources":["mic","system"],"cmd":"rec_start"})" + "\n");
    ASSERT_EQ(child.next_event(), started(out, R"(["mic","system"])"));
    ASSERT_TRUE(child.wait_for_levels(20));
    child.send("{\"cmd\":\"rec_stop\"}\n");
    const auto stopped = child.next_event();
    ASSERT_TRUE(stopped);
    expect_summary_matches_file(json::parse(*stopped), out, 2);
    const WavFile wav = read_wav(out);
    // Both channels start at zero. Left holds the 440 Hz tone and right the 660 Hz tone.
    EXPECT_EQ(wav.samples[0], 0);
    EXPECT_EQ(wav.samples[1], 0);
    EXPECT_NEAR(frequency_of(wav.channel(0), 16000.0), 440.0, 1.0);
    EXPECT_NEAR(frequency_of(wav.channel(1), 16000.0), 660.0, 1.0);
}

TEST(RecorderProcess, TwoMicrophoneEntriesGiveOneMonoChannel) {
    TempFolder folder;
    const fs::path out = folder / "twice.wav";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    // Naming the microphone twice still gives one mono channel.
    const json stopped = record_tone(child, out, R"(["mic","mic"])", 6);
    expect_summary_matches_file(stopped, out, 1);
}

TEST(RecorderProcess, OneRecordingAtATime) {
    TempFolder folder;
    const fs::path first = folder / "first.wav";
    const fs::path second = folder / "second.wav";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    child.send(rec_start(first, R"(["mic"])"));
    ASSERT_EQ(child.next_event(), started(first, R"(["mic"])"));
    // Both lines are sent in one write, and the answers come back in order: an error for the
    // second start, then a pong during the first recording.
    child.send(rec_start(second, R"(["system"])") + "{\"cmd\":\"ping\"}\n");
    EXPECT_EQ(child.next_event(), R"({"event":"error","message":"A recording is already in progress."})");
    EXPECT_EQ(child.next_event(), kPong);  // answered while recording
    ASSERT_TRUE(child.wait_for_levels(4));
    // The first stop answers with the first file's path. The second stop finds nothing recording,
    // and the second file was never created.
    child.send("{\"cmd\":\"rec_stop\"}\n{\"cmd\":\"rec_stop\"}\n");
    const auto stopped = child.next_event();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(json::parse(*stopped)["out_path"], first.string());
    EXPECT_EQ(child.next_event(), R"({"event":"error","message":"Nothing is recording."})");
    EXPECT_FALSE(fs::exists(second));
    // A new recording may start after the answer.
    child.send(rec_start(second, R"(["system"])"));
    EXPECT_EQ(child.next_event(), started(second, R"(["system"])"));
    child.send("{\"cmd\":\"rec_stop\"}\n");
    const auto again = child.next_event();
    ASSERT_TRUE(again);
    expect_summary_matches_file(json::parse(*again), second, 1);
}

TEST(RecorderProcess, AFileThatExistsAnswersRecStartWithOneError) {
    TempFolder folder;
    const fs::path taken = folder / "taken.wav";
    std::ofstream(taken) << "earlier";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    // rec_start on an existing file gets one error with EEXIST (17). The ping is still answered,
    // and the stop finds nothing recording.
    child.send(rec_start(taken, R"(["mic","system"])") + "{\"cmd\":\"ping\"}\n{\"cmd\":\"rec_stop\"}\n");
    EXPECT_EQ(child.next_event(), R"j({"event":"error","message":"Couldn't create the WAV file: File exists (os error 17)"})j");
    EXPECT_EQ(child.next_event(), kPong);
    EXPECT_EQ(child.next_event(), R"({"event":"error","message":"Nothing is recording."})");
    // Seven bytes, the length of "earlier", so the existing file was left untouched.
    EXPECT_EQ(fs::file_size(taken), 7u);
    child.close_input();
    EXPECT_TRUE(child.rest().empty());
    expect_clean_exit(child);
}

TEST(RecorderProcess, FastToneStopsPromptlyWhileItsProducerWaits) {
    TempFolder folder;
    const fs::path out = folder / "fast.wav";
    // The variables here are spelled "true" and "TRUE" rather than "1".
    const std::map<std::string, std::string> fast = {{"PALLORIN_TEST_TONE", "true"}, {"PALLORIN_TEST_TONE_FAST", "TRUE"}};
    RecorderChild child(fast);
    ASSERT_EQ(child.next_line(), kReady);
    // One source: two fast tones race each other, and the stall rule may drop the slower one.
    const json stopped = record_tone(child, out, R"(["mic"])", 4);
    expect_summary_matches_file(stopped, out, 1);
    EXPECT_GT(stopped["duration_ms"].get<int>(), 0);
}

// Closing input mid-recording brings only level lines and no stopped event, yet the file's header
// is finished and it holds frames.
TEST(RecorderProcess, EndOfInputFinishesTheRunningRecordingQuietly) {
    TempFolder folder;
    const fs::path out = folder / "unfinished.wav";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    child.send(rec_start(out, R"(["mic"])"));
    ASSERT_EQ(child.next_event(), started(out, R"(["mic"])"));
    ASSERT_TRUE(child.wait_for_levels(6));
    child.close_input();
    for (const auto& line : child.rest()) EXPECT_NE(line.find("\"event\":\"level\""), std::string::npos) << line;
    expect_clean_exit(child);
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 1);
    EXPECT_GT(wav.frames(), 0u);
}

TEST(RecorderProcess, TerminationSignalsFinishTheFileFirst) {
    // For each signal, the process ends by that same signal, yet the WAV header is already
    // finished and the file holds frames.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        TempFolder folder;
        const fs::path out = folder / "signalled.wav";
        RecorderChild child(kTone);
        ASSERT_EQ(child.next_line(), kReady);
        child.send(rec_start(out, R"(["mic","system"])"));
        ASSERT_EQ(child.next_event(), started(out, R"(["mic","system"])"));
        ASSERT_TRUE(child.wait_for_levels(6));
        ASSERT_EQ(::kill(child.pid(), signal_number), 0);
        const auto status = child.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), signal_number);
        const WavFile wav = read_wav(out);
        expect_finished_header(wav, 2);
        EXPECT_GT(wav.frames(), 0u);
    }
}

TEST(RecorderProcess, TheHeaderIsRefreshedWhileRecording) {
    TempFolder folder;
    const fs::path out = folder / "live.wav";
    RecorderChild child(kTone);
    ASSERT_EQ(child.next_line(), kReady);
    child.send(rec_start(out, R"(["mic"])"));
    ASSERT_EQ(child.next_event(), started(out, R"(["mic"])"));
    // After about a second and a half the sizes describe what is on disk, without a stop.
    ASSERT_TRUE(child.wait_for_levels(30));
    // Polls until the header's sizes agree with the file while still recording. The data size must
    // be above zero and no larger than the bytes after the header, and the RIFF size must equal it
    // plus 36. For example, data of 32,000 bytes gives a RIFF size of 32,036.
    EXPECT_TRUE(eventually([&] {
        const auto bytes = read_bytes(out);
        return bytes.size() > 44 && u32_at(bytes, 40) > 0 && u32_at(bytes, 40) <= bytes.size() - 44 &&
               u32_at(bytes, 4) == u32_at(bytes, 40) + 36;
    }));
    child.send("{\"cmd\":\"rec_stop\"}\n");
    // Any answer to the stop is enough here.
    EXPECT_TRUE(child.next_event());
}

// Started with standard output (and error) closed, the recorder must not hand that number to
// the WAV file: its event lines would go into the recording.
TEST(RecorderProcess, ClosedStandardStreamsNeverReceiveTheRecording) {
    // Runs twice: first with standard output closed, then with both output and error closed.
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{1, 2}}) {
        SCOPED_TRACE(closed.size());
        TempFolder folder;
        const fs::path out = folder / "closed.wav";
        const fs::path commands = folder / "commands";
        // Commands come from a file, so the recorder reaches end of input after stop and should
        // exit by itself.
        std::ofstream(commands) << R"({"cmd":"rec_start","sources":["mic"],"out_path":")" << out.string()
                                << "\"}\n{\"cmd\":\"rec_stop\"}\n";
        const int input = ::open(commands.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input, 0);
        // addclose leaves these numbers unused in the child when it starts.
        for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
        std::string tone = "PALLORIN_TEST_TONE=1";
        std::string fast = "PALLORIN_TEST_TONE_FAST=1";
        // The child's environment holds only the two tone variables.
        char* envp[] = {tone.data(), fast.data(), nullptr};
        const std::string program = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input);
        int status = 0;
        // Waits up to 6000 × 10 ms, that is 60 s, for the child to end.
        for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
        // If the child is still running, it is killed and reaped before the test fails, so no
        // process is left behind.
        if (::kill(pid, 0) == 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the recorder did not end";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const auto bytes = read_bytes(out);
        const std::string text(bytes.begin(), bytes.end());
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(text.find("{\"event\""), std::string::npos) << "event lines went into the WAV file";
        // The data size is the bytes after the 44-byte header, and the RIFF size is the file size
        // minus 8.
        EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
        EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    }
}

TEST(RecorderProcess, ThePropertyListIsInItsElfSection) {
    TempFolder folder;
    const std::string program = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";
    const fs::path dump = folder / "plist";
    // objcopy writes the raw bytes of the .info_plist section to a file. std::system runs it
    // through the shell, so objcopy must be on PATH.
    const std::string command = "objcopy -O binary --only-section=.info_plist '" + program + "' '" + dump.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto bytes = read_bytes(dump);
    const std::string text(bytes.begin(), bytes.end());
    // The section must equal the expected property list byte for byte.
    EXPECT_EQ(text, test_support::kWrittenInfoPlist);
}

}  // namespace
}  // namespace pallorin
