// recorder_start and recorder_stop through pallorin-harness, with the real recorder and its
// test tone, and with small fake recorders for the ways a recorder can fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness_client.hpp"
#include "text_helpers.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::count_of;
using testing::HarnessClient;
using testing::read_text;

// A plain PCM WAV header is 44 bytes, so a recording larger than this holds sample data past the
// header.
constexpr int kWavHeaderBytes = 44;

// Formats a time as local "%Y-%m-%d-%H%M%S", the stem a new recording is named after; four digits,
// three two-digit fields, a six-digit time and three dashes give exactly 17 characters, which the
// suffix test relies on.
std::string stem_at(std::time_t when) {
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared static one, so concurrent calls
    // don't overwrite each other's result.
    localtime_r(&when, &local);
    char text[32];
    // 17 characters plus the terminator fit in the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return text;
}

// Each test gets a fresh temporary root used as XDG_DATA_HOME, so the harness's data folder, log
// and recordings all live under root_ and are removed after the test.
class RecorderCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/pallorin-rcmd-XXXXXX";
        root_ = mkdtemp(pattern);
        // The folder the harness keeps its data in under XDG_DATA_HOME; tests read recordings and
        // the log from here.
        data_ = root_ / "com.pallorin.app";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // The two entries are appended after the caller's, and HarnessClient keeps the last entry per
    // name, so the data root and recorder program always win over anything passed in `more` or
    // inherited.
    std::vector<std::string> env(const std::string& recorder, std::vector<std::string> more = {}) {
        more.push_back("XDG_DATA_HOME=" + root_.string());
        more.push_back("PALLORIN_RECORDER_BIN=" + recorder);
        return more;
    }

    // A fake recorder; "$DIR" in its body is the test's temporary folder.
    std::string fake(const std::string& body) {
        fs::path path = root_ / "fake-recorder";
        // The script body follows a DIR assignment, so fakes can leave marker files such as "ran",
        // "line" or "silent-pid" in root_ for the test to read.
        std::ofstream(path) << "#!/bin/sh\nDIR='" << root_.string() << "'\n" << body;
        // owner_all gives the owner read, write and execute, which the harness needs to run the
        // script.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // Tests count "Starting recorder" lines here to learn how many recorder processes the harness
    // launched.
    std::string log_text() { return read_text(data_ / "logs" / "pallorin.log"); }

    fs::path root_;
    fs::path data_;
};

// PALLORIN_BIN_DIR comes from the build; each test using this program first asserts that the file
// exists.
const std::string kRealRecorder = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";

TEST_F(RecorderCommandsTest, RecordsTheTestToneAndStoresTheMeeting) {
    ASSERT_TRUE(fs::exists(kRealRecorder)) << "build pallorin-recorder first";
    // PALLORIN_TEST_TONE=1 is passed so the real recorder records its test tone.
    HarnessClient harness(env(kRealRecorder, {"PALLORIN_TEST_TONE=1"}));
    ASSERT_TRUE(harness.started());

    harness.send(1, "recorder_start", {{"sources", json::array({"mic", "system"})}});
    auto start = harness.answer(1);
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE((*start)["ok"].get<bool>()) << start->dump();
    const std::string wav = (*start)["value"].get<std::string>();
    EXPECT_EQ(fs::path(wav).parent_path(), data_ / "recordings");
    EXPECT_EQ(fs::path(wav).extension(), ".wav");

    // Levels reach the page while the recording runs.
    EXPECT_TRUE(harness.wait_for_event([](const json& p) { return p["event"] == "level"; }));
    // The second wait asks for a peak above 0.1, so the recording must carry an actual signal, not
    // only level reports of silence.
    EXPECT_TRUE(harness.wait_for_event([](const json& p) { return p["event"] == "level" && p["peak"].get<double>() > 0.1; }));

    harness.send(2, "recorder_stop");
    auto stop = harness.answer(2);
    ASSERT_TRUE(stop.has_value());
    ASSERT_TRUE((*stop)["ok"].get<bool>()) << stop->dump();
    const json& meeting = (*stop)["value"];
    EXPECT_EQ(meeting["status"], "recorded");
    EXPECT_EQ(meeting["wavPath"], wav);
    EXPECT_GT(meeting["durationMs"].get<long long>(), 0);

    // The payloads of every recorder-event line the client has read so far, in arrival order; the
    // recorder's first report must be ready.
    const auto& events = harness.recorder_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), json::parse(R"({"event":"ready"})"));
    bool saw_started = false, saw_stopped = false;
    for (const auto& p : events) {
        if (p["event"] == "started") {
            saw_started = true;
            // Comparing dumped strings pins key order as well as the exact sources list, order
            // included.
            EXPECT_EQ(p.dump(), json({{"event", "started"}, {"out_path", wav}, {"sources", json::array({"mic", "system"})}}).dump());
        }
        if (p["event"] == "stopped") {
            saw_stopped = true;
            EXPECT_EQ(p["channels"], 2);
            EXPECT_EQ(p["sample_rate"], 16000);
            EXPECT_EQ(p["duration_ms"], meeting["durationMs"]);
            // The byte count the recorder reports must match the file's size on disk.
            EXPECT_EQ(fs::file_size(wav), p["bytes"].get<std::uintmax_t>());
        }
    }
    EXPECT_TRUE(saw_started);
    EXPECT_TRUE(saw_stopped);
    EXPECT_GT(fs::file_size(wav), static_cast<std::uintmax_t>(kWavHeaderBytes));

    // The meeting is in the library.
    harness.send(3, "get_meeting", {{"meetingId", meeting["id"]}});
    auto stored = harness.answer(3);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["value"], meeting);

    // One recorder served both commands.
    EXPECT_EQ(count_of(log_text(), "Starting recorder " + kRealRecorder + "\n"), 1);
}

TEST_F(RecorderCommandsTest, ARecordingNameThatIsTakenGetsTheNextNumber) {
    ASSERT_TRUE(fs::exists(kRealRecorder)) << "build pallorin-recorder first";
    // Every name the next seconds could give is taken already.
    fs::create_directories(data_ / "recordings");
    // Thirty files cover now and the next 29 seconds, so whichever second the start lands in, its
    // plain stem is already taken.
    const std::time_t now = std::time(nullptr);
    // Each file holds "taken" so the test can later prove the host left it unchanged.
    for (int s = 0; s < 30; ++s) std::ofstream(data_ / "recordings" / (stem_at(now + s) + ".wav")) << "taken";

    HarnessClient harness(env(kRealRecorder, {"PALLORIN_TEST_TONE=1"}));
    harness.send(1, "recorder_start", {{"sources", json::array({"mic"})}});
    auto start = harness.answer(1);
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE((*start)["ok"].get<bool>()) << start->dump();
    const std::string wav = (*start)["value"];
    // With the plain stem taken, the first suffix tried and found free is "-2".
    EXPECT_TRUE(wav.ends_with("-2.wav")) << wav;

    harness.send(2, "recorder_stop");
    auto stop = harness.answer(2);
    ASSERT_TRUE(stop.has_value());
    ASSERT_TRUE((*stop)["ok"].get<bool>()) << stop->dump();
    EXPECT_EQ((*stop)["value"]["wavPath"], wav);
    // The file that held the name is untouched.
    EXPECT_EQ(read_text(fs::path(wav).parent_path() / (fs::path(wav).stem().string().substr(0, 17) + ".wav")), "taken");
}

TEST_F(RecorderCommandsTest, StopWithoutARecordingAnswersTheRecordersError) {
    ASSERT_TRUE(fs::exists(kRealRecorder)) << "build pallorin-recorder first";
    HarnessClient harness(env(kRealRecorder));
    harness.send(1, "recorder_stop");
    auto stop = harness.answer(1);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(*stop, json::parse(R"({"id":1,"ok":false,"error":"Nothing is recording."})"));
    EXPECT_TRUE(harness.wait_for_event([](const json& p) { return p == json::parse(R"({"event":"error","message":"Nothing is recording."})"); }));
}

TEST_F(RecorderCommandsTest, SourcesAreCheckedBeforeAnyRecorderStarts) {
    // The fake only appends a line to root_/ran, so any launch at all would leave that file
    // behind.
    HarnessClient harness(env(fake("echo started >> \"$DIR/ran\"\ncat > /dev/null\n")));
    // Refused lists: empty, an unknown name, the wrong case of a known name, and an empty string
    // beside a valid one.
    const std::vector<json> refused = {json::array(), json::array({"mic", "speaker"}), json::array({"Mic"}),
                                       json::array({"system", ""})};
    int id = 0;
    for (const auto& sources : refused) {
        harness.send(++id, "recorder_start", {{"sources", sources}});
        auto answer = harness.answer(id);
        ASSERT_TRUE(answer.has_value());
        // Every refused list gets the same user-facing message.
        EXPECT_EQ((*answer)["error"], "Choose the microphone, system audio, or both.") << sources.dump();
    }
    // A mistyped or missing list is the argument error, naming the argument and the command.
    for (const json& args : {json{{"sources", "mic"}}, json{{"sources", json::array({"mic", 1})}}, json::object()}) {
        harness.send(++id, "recorder_start", args);
        auto refused_args = harness.answer(id);
        ASSERT_TRUE(refused_args.has_value());
        EXPECT_FALSE((*refused_args)["ok"].get<bool>());
        const std::string error = (*refused_args)["error"];
        EXPECT_NE(error.find("sources"), std::string::npos) << error;
        EXPECT_NE(error.find("recorder_start"), std::string::npos) << error;
    }

    // Neither a launch nor a log line happened, so the sources are checked before any recorder is
    // started.
    EXPECT_FALSE(fs::exists(root_ / "ran"));
    EXPECT_EQ(count_of(log_text(), "Starting recorder"), 0);
}

TEST_F(RecorderCommandsTest, TheCommandLineCarriesTheSourcesInOrderAndTheComputedPath) {
    // The fake reads one command line into root_/line, then claims a different out_path and source
    // order; PALLORIN_RECORDER_WAIT_MS=1000 sets the harness's silence limit to one second.
    HarnessClient harness(env(fake(R"(echo '{"event":"ready"}'
IFS= read -r line
printf '%s\n' "$line" > "$DIR/line"
echo '{"event":"started","out_path":"/somewhere/else.wav","sources":["system","mic","mic"]}'
cat > /dev/null
)"), {"PALLORIN_RECORDER_WAIT_MS=1000"}));
    // The clock is read before and after the start so every second the start could have used is
    // known.
    const std::time_t before = std::time(nullptr);
    harness.send(1, "recorder_start", {{"sources", json::array({"system", "mic", "mic"})}});
    auto start = harness.answer(1);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE((*start)["ok"].get<bool>()) << start->dump();
    const std::string wav = (*start)["value"];
    // The host answers with the path it chose, not the out_path the recorder reported.
    EXPECT_NE(wav, "/somewhere/else.wav");
    // Named after the local time of the start, in the recordings folder.
    EXPECT_EQ(fs::path(wav).parent_path(), data_ / "recordings");
    bool named_for_the_start = false;
    // Each second from before to after is tried; if the start crossed a second boundary, either
    // stem is accepted.
    for (std::time_t t = before; t <= after; ++t) named_for_the_start |= fs::path(wav).filename() == stem_at(t) + ".wav";
    EXPECT_TRUE(named_for_the_start) << wav;
    // ordered_json keeps insertion order, so the line must be exactly cmd, sources as given with
    // order and duplicates kept, then out_path.
    EXPECT_EQ(read_text(root_ / "line"),
              nlohmann::ordered_json({{"cmd", "rec_start"}, {"sources", json::array({"system", "mic", "mic"})}, {"out_path", wav}}).dump() + "\n");
    // The recorder creates the file itself; the host only picks a free name.
    EXPECT_FALSE(fs::exists(wav));
}

TEST_F(RecorderCommandsTest, AStopWithNoSamplesIsLoggedAndStillStored) {
    // The fake answers any line with a stopped report for a header-only file: 44 bytes and 0 ms.
    HarnessClient harness(env(fake(R"(echo '{"event":"ready"}'
while IFS= read -r line; do
  echo '{"event":"stopped","out_path":"/r/empty.wav","duration_ms":0,"sample_rate":16000,"channels":1,"bytes":44}'
done
)")));
    // No start is sent; the stop is answered from the fake's report alone.
    harness.send(1, "recorder_stop");
    auto stop = harness.answer(1);
    ASSERT_TRUE(stop.has_value());
    ASSERT_TRUE((*stop)["ok"].get<bool>()) << stop->dump();
    EXPECT_EQ((*stop)["value"]["durationMs"], 0);
    EXPECT_EQ((*stop)["value"]["status"], "recorded");
    EXPECT_EQ((*stop)["value"]["wavPath"], "/r/empty.wav");
    // The leading space and trailing newline pin the warning as a whole log entry, logged once.
    EXPECT_EQ(count_of(log_text(), " Recording stopped with no audio samples. The WAV file is only a header.\n"), 1);
}

TEST_F(RecorderCommandsTest, ASilentRecorderIsGivenUpAndTheNextCommandStartsAFreshOne) {
    // Answers nothing the first time it runs; the second recorder answers the stop.
    HarnessClient harness(env(fake(R"(echo '{"event":"ready"}'
if [ -e "$DIR/ran-once" ]; then
  while IFS= read -r line; do echo '{"event":"error","message":"Nothing is recording."}'; done
  exit 0
fi
touch "$DIR/ran-once"
echo "$$" > "$DIR/silent-pid"
while IFS= read -r line; do echo '{"event":"warning","message":"heard you"}'; done
)"), {"PALLORIN_RECORDER_WAIT_MS=500"}));
    // The first run answers only a single warning, then stays silent, so the 500 ms limit runs out
    // without a started report.
    harness.send(1, "recorder_start", {{"sources", json::array({"mic"})}});
    auto start = harness.answer(1);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ((*start)["error"], "The recorder didn't respond.");
    // The silent recorder was killed and reaped, not left recording unseen.
    const pid_t silent = std::stoi(read_text(root_ / "silent-pid"));
    // Signal 0 only checks that the process exists; a zombie still exists, so -1 shows it was
    // killed and also waited on.
    EXPECT_EQ(::kill(silent, 0), -1);

    // This command launches a second recorder, which finds ran-once and answers with the error.
    harness.send(2, "recorder_stop");
    auto stop = harness.answer(2);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ((*stop)["error"], "Nothing is recording.");
    // Two launches, one per command, since the silent one was given up.
    EXPECT_EQ(count_of(log_text(), "Starting recorder "), 2);
}

TEST_F(RecorderCommandsTest, ARecorderThatExitsWhileACommandWaitsIsReplacedByTheNextCommand) {
    HarnessClient harness(env(fake(R"(echo '{"event":"ready"}'
if [ ! -e "$DIR/ran-once" ]; then
  touch "$DIR/ran-once"
  IFS= read -r line
  exit 3
fi
while IFS= read -r line; do
  echo '{"event":"started","out_path":"/a.wav","sources":["mic"]}'
done
)"), {"PALLORIN_RECORDER_WAIT_MS=500"}));
    // The first run reads the start and exits with status 3 without answering.
    harness.send(1, "recorder_start", {{"sources", json::array({"mic"})}});
    auto first = harness.answer(1);
    ASSERT_TRUE(first.has_value());
    // A recorder that exits while a command waits gives the same message as one that stays silent.
    EXPECT_EQ((*first)["error"], "The recorder didn't respond.");

    // The next start launches a fresh recorder, which takes the second branch and answers started.
    harness.send(2, "recorder_start", {{"sources", json::array({"mic"})}});
    auto second = harness.answer(2);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE((*second)["ok"].get<bool>()) << second->dump();
    EXPECT_EQ(count_of(log_text(), "Starting recorder "), 2);
}

TEST_F(RecorderCommandsTest, AnErrorReportAnswersTheCommandAndReachesThePage) {
    // Each command gets a line that is not JSON followed by an error report.
    HarnessClient harness(env(fake(R"(echo '{"event":"ready"}'
while IFS= read -r line; do
  echo 'garbage'
  echo '{"event":"error","message":"system_audio_permission: access refused."}'
done
)")));
    harness.send(1, "recorder_start", {{"sources", json::array({"system"})}});
    auto start = harness.answer(1);
    ASSERT_TRUE(start.has_value());
    // The error report's message becomes the command's error as is.
    EXPECT_EQ(*start, json::parse(R"({"id":1,"ok":false,"error":"system_audio_permission: access refused."})"));
    std::vector<json> want = {json::parse(R"({"event":"ready"})"),
                              json::parse(R"({"event":"error","message":"system_audio_permission: access refused."})")};
    // The garbage line never becomes a recorder event; only the two reports reach the page.
    EXPECT_EQ(harness.recorder_events(), want);
}

}  // namespace
}  // namespace pallorin
