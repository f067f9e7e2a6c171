// separate_speakers with a stub speaker program chosen by PALLORIN_DIARIZE_BIN, over real WAV
// recordings: labels, log lines, events, and what each failure leaves.

#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <memory>
#include <optional>

#include "speaker_fixture.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

using speaker_test::log_messages;
using speaker_test::read_file;
using speaker_test::ScopedEnv;
using speaker_test::write_file;
using speaker_test::write_script;
using speaker_test::write_wav;

// Runs separate_speakers against a shell-script stub named by PALLORIN_DIARIZE_BIN, which records
// its arguments, environment and input. The tests check the labels written back into the segments,
// the log lines and the diarize-progress events. SetUp writes both model files and the install
// folder so the tools count as ready, then writes a stereo and a mono WAV. Each test calls
// use_stub before separate_speakers, because the stub's stdout, stderr and exit status decide
// which turns come back. The parameterized suites derive from the fixture to vary the segments,
// the stub's output and PATH.
constexpr const char* kMeetingId = "3f2c9a51-8d7e-4b1a-9c2d-0e5f6a7b8c9d";
constexpr const char* kApplied = "Speaker labels applied on this PC.";
constexpr const char* kFailedPrefix = "Speaker separation failed; keeping the unlabeled transcript. ";

// Stereo: left (microphone) counts up from 1, right (call side) counts down from -1.
const std::vector<std::int16_t> kStereoSamples{1, -1, 2, -2, 3, -3, 4, -4};

class SeparateSpeakersTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = dir.path() / "data";
        // Working folders of a temporary folder of the test's own: a Pallorin that starts meanwhile
        // (another test's) removes those of processes that are no Pallorin from the shared one.
        std::filesystem::create_directories(dir.path() / "tmp");
        env.set("TMPDIR", (dir.path() / "tmp").string());
        // make_state fails the test and returns null when the library cannot be opened, hence the
        // assert before anything uses the state.
        state = speaker_test::make_state(shell, data_dir);
        ASSERT_NE(state, nullptr);
        // Both models are there, so the tools count as ready once a program is named.
        std::filesystem::create_directories(data_dir / "models" / "diarization");
        write_file(segmentation_model_path(data_dir), "segmentation");
        write_file(embedding_model_path(data_dir), "embedding");
        // The install folder is the stub's working folder during a run, as env.txt shows in
        // RunsWithTheFixedCommandLineFolderAndEnvironment.
        std::filesystem::create_directories(speaker_install_folder(data_dir));
        stereo = dir.path() / "two-sources.wav";
        // Interleaved left/right pairs: four frames of two channels make eight samples.
        write_wav(stereo, 2, kStereoSamples);
        mono = dir.path() / "one-source.wav";
        // Three mono samples. With one channel the recording itself is handed to the program.
        write_wav(mono, 1, {5, 6, 7});
    }

    // A stub that notes its arguments, working folder, environment and the WAV it was given,
    // prints `out` and `err`, and exits with `status`.
    void use_stub(const std::string& out, const std::string& err = "", int status = 0) {
        // The loop leaves the last argument, the WAV path, in $last. The quoted heredoc delimiters
        // print out and err verbatim. A non-empty out or err must end in a newline so that the
        // closing OUT or ERR stands on its own line.
        auto script = write_script(dir.path() / "stub" / "diarize",
                                   "for a; do last=\"$a\"; done\n"
                                   "printf '%s\\n' \"$@\" > \"" + (dir.path() / "args.txt").string() + "\"\n"
                                   "{ pwd; echo \"$LD_LIBRARY_PATH\"; echo \"$DYLD_LIBRARY_PATH\"; echo \"$PATH\"; } > \"" +
                                   (dir.path() / "env.txt").string() + "\"\n"
                                   "cp \"$last\" \"" + (dir.path() / "seen.wav").string() + "\"\n"
                                   "cat <<'OUT'\n" + out + "OUT\n"
                                   "cat >&2 <<'ERR'\n" + err + "ERR\n"
                                   "exit " + std::to_string(status) + "\n");
        // Naming the script makes the tools ready, since SetUp already wrote both models.
        env.set("PALLORIN_DIARIZE_BIN", script.string());
    }

    // args.txt is the stub's first write, so its presence shows the program was started.
    bool program_ran() const { return std::filesystem::exists(dir.path() / "args.txt"); }

    // Texts of the diarize-progress events, in the order the shell recorded them.
    std::vector<std::string> progress_events() const {
        std::vector<std::string> texts;
        for (const auto& e : shell.named("diarize-progress")) texts.push_back(e.text);
        return texts;
    }

    ScopedEnv env;
    TempDir dir;
    RecordingShell shell;
    std::filesystem::path data_dir;
    std::unique_ptr<AppState> state;
    std::filesystem::path stereo;
    std::filesystem::path mono;
};

// Expected event text: the meeting id, then the done flag, in that key order.
std::string progress(bool done) {
    return std::string(R"({"meetingId":")") + kMeetingId + R"(","done":)" + (done ? "true" : "false") + "}";
}

TEST_F(SeparateSpeakersTest, CallSideWithTwoVoicesRelabelsOnlyTheSystemSegments) {
    // Two turns: 0–2 s for speaker_00 and 2–4 s for speaker_01. The stderr lines hold no turns.
    use_stub("0.000 -- 2.000 speaker_00\n2.000 -- 4.000 speaker_01\n", "Started\nDone.\n");
    std::vector<Segment> segments{{0, 1500, "hello", "system"},
                                  {2100, 3900, "hi", "system"},
                                  {0, 1000, "me", "mic"},
                                  {5000, 6000, "late", "system"}};

    // The system segment at 0–1500 ms lies in the first turn and becomes "1", and the one at
    // 2100–3900 ms becomes "2". The mic segment keeps its label. The system segment at 5000–6000
    // ms overlaps no turn and stays "system".
    separate_speakers(shell, *state, kMeetingId, stereo, segments);

    std::vector<Segment> want{{0, 1500, "hello", "1"}, {2100, 3900, "hi", "2"}, {0, 1000, "me", "mic"},
                              {5000, 6000, "late", "system"}};
    EXPECT_EQ(segments, want);
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{kApplied});
    EXPECT_EQ(progress_events(), (std::vector<std::string>{progress(false), progress(true)}));

    // The program heard only the call side, from a private file that is gone afterwards.
    EXPECT_EQ(read_file(dir.path() / "seen.wav").substr(44), std::string("\xff\xff\xfe\xff\xfd\xff\xfc\xff", 8));
    auto args = read_file(dir.path() / "args.txt");
    // Drops the trailing newline so that the text after the last remaining newline is the final
    // argument, the WAV path.
    args.pop_back();
    const std::filesystem::path wav_arg = args.substr(args.rfind('\n') + 1);
    // The private file's name carries this process's id and the meeting id.
    EXPECT_EQ(wav_arg.filename().string(),
              "pallorin-call-" + std::to_string(::getpid()) + "-" + kMeetingId + ".wav");
    // The whole private folder must be removed after the run, not just the file.
    EXPECT_FALSE(std::filesystem::exists(wav_arg.parent_path())) << "the private folder stays behind";
}

// turns is the stub's stdout. segments go in, and want is what separate_speakers must leave.
struct CallSideCase {
    const char* name;
    std::string turns;
    std::vector<Segment> segments;
    std::vector<Segment> want;
};

// Names the case in test listings.
void PrintTo(const CallSideCase& c, std::ostream* os) { *os << c.name; }

class SeparateSpeakersCallSideTest : public SeparateSpeakersTest, public ::testing::WithParamInterface<CallSideCase> {};

// Segments without a speaker beside the call side's are no call side: they keep their empty
// speaker, however well they overlap a turn, and the program still hears only the call side.
TEST_P(SeparateSpeakersCallSideTest, OnlySystemSegmentsTakeTheCallSidesLabels) {
    const auto& c = GetParam();
    // Only stdout varies per case; the stub exits 0 with nothing on stderr.
    use_stub(c.turns);
    std::vector<Segment> segments = c.segments;

    separate_speakers(shell, *state, kMeetingId, stereo, segments);

    EXPECT_EQ(segments, c.want);
    EXPECT_EQ(read_file(dir.path() / "seen.wav").substr(44), std::string("\xff\xff\xfe\xff\xfd\xff\xfc\xff", 8));
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{kApplied});
}

// In TwoVoices the empty-speaker segments share their times with labelled system ones, yet they
// stay empty. In OneVoice a single call-side voice leaves "system" untouched.
INSTANTIATE_TEST_SUITE_P(
    Segments, SeparateSpeakersCallSideTest,
    ::testing::Values(
        CallSideCase{"TwoVoices",
                     "0.000 -- 2.000 speaker_00\n2.000 -- 4.000 speaker_01\n",
                     {{0, 1500, "hello", "system"}, {0, 1500, "unheard", ""}, {2100, 3900, "hi", ""},
                      {2100, 3900, "there", "system"}, {0, 900, "me", "mic"}},
                     {{0, 1500, "hello", "1"}, {0, 1500, "unheard", ""}, {2100, 3900, "hi", ""},
                      {2100, 3900, "there", "2"}, {0, 900, "me", "mic"}}},
        CallSideCase{"OneVoice",
                     "0.000 -- 4.000 speaker_00\n",
                     {{0, 1500, "unheard", ""}, {2100, 3900, "there", "system"}},
                     {{0, 1500, "unheard", ""}, {2100, 3900, "there", "system"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeparateSpeakersTest, RunsWithTheFixedCommandLineFolderAndEnvironment) {
    use_stub("");
    std::vector<Segment> segments{{0, 1000, "x", ""}};
    separate_speakers(shell, *state, kMeetingId, mono, segments);

    const auto models = data_dir / "models" / "diarization";
    // The fixed flags come first, then each model path after its option, and the recording last.
    EXPECT_EQ(read_file(dir.path() / "args.txt"),
              "--clustering.num-clusters=-1\n--clustering.cluster-threshold=0.5\n--segmentation.num-threads=2\n"
              "--embedding.num-threads=2\n--segmentation.pyannote-model\n" +
                  (models / "segmentation.onnx").string() + "\n--embedding.model\n" +
                  (models / "embedding.onnx").string() + "\n" + mono.string() + "\n");
    const std::string stub_folder = (dir.path() / "stub").string();
    // env.txt lines, in order: the working folder (the install folder), then LD_LIBRARY_PATH and
    // DYLD_LIBRARY_PATH both set to the program's folder, then PATH with that folder in front of
    // the inherited value.
    EXPECT_EQ(read_file(dir.path() / "env.txt"), speaker_install_folder(data_dir).string() + "\n" + stub_folder + "\n" +
                                                     stub_folder + "\n" + stub_folder + ":" +
                                                     env_get("PATH").value_or("") + "\n");
}

TEST_F(SeparateSpeakersTest, CallSideWithOneVoiceKeepsSystem) {
    // speaker_00 and speaker_0 both carry the number zero, so the call side has one voice and its
    // segment keeps "system".
    use_stub("0.0 -- 9.0 speaker_00\n1.0 -- 2.0 speaker_0\n");
    std::vector<Segment> segments{{0, 1500, "hello", "system"}, {0, 1000, "me", "mic"}};
    auto before = segments;

    separate_speakers(shell, *state, kMeetingId, stereo, segments);

    EXPECT_EQ(segments, before);
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{kApplied});
}

TEST_F(SeparateSpeakersTest, WholeRecordingLabelsEverySegmentThatOverlapsATurn) {
    // A single turn from 500 to 3000 ms. Segment a (0–1000) and segment b (2000–4000) overlap it.
    // Segment c starts at 3000, exactly where the turn ends, so touching does not count as overlap
    // and c stays empty.
    use_stub("0.5 -- 3.0 speaker_00\n");
    std::vector<Segment> segments{{0, 1000, "a", ""}, {2000, 4000, "b", ""}, {3000, 5000, "c", ""}};

    separate_speakers(shell, *state, kMeetingId, mono, segments);

    std::vector<Segment> want{{0, 1000, "a", "1"}, {2000, 4000, "b", "1"}, {3000, 5000, "c", ""}};
    EXPECT_EQ(segments, want);
    EXPECT_EQ(read_file(dir.path() / "seen.wav"), read_file(mono)) << "the recording itself is separated";
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{kApplied});
}

TEST_F(SeparateSpeakersTest, NothingRunsForMicrophoneOnlyOrNoSegments) {
    // Two voices are offered so that labels would change if the program did run.
    use_stub("0.0 -- 9.0 speaker_00\n0.0 -- 9.0 speaker_01\n");
    std::vector<Segment> mic_only{{0, 1000, "me", "mic"}, {1000, 2000, "", ""}};
    auto before = mic_only;
    separate_speakers(shell, *state, kMeetingId, stereo, mic_only);
    std::vector<Segment> none;
    // Neither call starts the program. Each one still logs the applied line and sends its two
    // progress events, hence two log lines and four events.
    separate_speakers(shell, *state, kMeetingId, stereo, none);

    EXPECT_FALSE(program_ran());
    EXPECT_EQ(mic_only, before);
    EXPECT_EQ(log_messages(data_dir), (std::vector<std::string>{kApplied, kApplied}));
    EXPECT_EQ(progress_events().size(), 4u);
}

TEST_F(SeparateSpeakersTest, TurnsPrintedBeforeAFailingExitAreUsed) {
    // The turn arrives on stderr before a crash status of 139. Turns are read from the error
    // stream as well, and a found turn outweighs the failing exit. speaker_3 becomes label "4".
    use_stub("", "1.0 -- 3.0 speaker_3\nSegmentation fault\n", 139);
    std::vector<Segment> segments{{1000, 2000, "a", ""}};
    separate_speakers(shell, *state, kMeetingId, mono, segments);
    EXPECT_EQ(segments.front().speaker, "4");
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{kApplied});
}

// out is the stub's stdout and status its exit code.
struct FailureCase {
    const char* name;
    std::string out;
    int status;
    std::string want_log;  // empty: the run succeeds
};

// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SeparateSpeakersOutputTest : public SeparateSpeakersTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SeparateSpeakersOutputTest, LeavesSegmentsUnlabelledUnlessTurnsAreFound) {
    const auto& c = GetParam();
    use_stub(c.out, "", c.status);
    // One segment with an empty speaker and one marked system, over the stereo file. With no
    // usable turns, neither segment changes.
    std::vector<Segment> segments{{0, 1000, "a", ""}, {0, 1000, "b", "system"}};
    auto before = segments;

    separate_speakers(shell, *state, kMeetingId, stereo, segments);

    EXPECT_EQ(segments, before);
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{c.want_log.empty() ? kApplied : c.want_log});
    EXPECT_EQ(progress_events(), (std::vector<std::string>{progress(false), progress(true)}));
}

// The malformed lines are non-numbers, an end before its start, and a missing label; none yields a
// turn. With no turns, exit 0 logs success and a nonzero exit logs the "did not label anyone"
// failure. Both send the usual pair of progress events.
INSTANTIATE_TEST_SUITE_P(
    Outputs, SeparateSpeakersOutputTest,
    ::testing::Values(
        FailureCase{"SilentSuccess", "", 0, ""},
        FailureCase{"MalformedSuccess", "x -- y speaker_1\n3.0 -- 2.0 speaker_1\n1.0 --\n", 0, ""},
        FailureCase{"SilentFailure", "", 1,
                    std::string(kFailedPrefix) + "Speaker separation ran but did not label anyone."},
        FailureCase{"MalformedFailure", "1.0 -- 2.0\n", 2,
                    std::string(kFailedPrefix) + "Speaker separation ran but did not label anyone."}),
    [](const auto& info) { return std::string(info.param.name); });

// path is the PATH given to the program, or unset when empty.
struct SearchPathCase {
    const char* name;
    std::optional<std::string> path;  // the program's own PATH; nothing: unset
    std::string want_after_folder;     // what follows the program's folder in the child's PATH
};

// Names the case in test listings.
void PrintTo(const SearchPathCase& c, std::ostream* os) { *os << c.name; }

class SeparateSpeakersSearchPathTest : public SeparateSpeakersTest,
                                       public ::testing::WithParamInterface<SearchPathCase> {};

TEST_P(SeparateSpeakersSearchPathTest, ProgramFolderComesFirstInPath) {
    const auto& c = GetParam();
    use_stub("");
    if (c.path) {
        // ScopedEnv restores the variable after the test.
        env.set("PATH", *c.path);
    } else {
        env.unset("PATH");
    }
    std::vector<Segment> segments{{0, 1000, "x", ""}};

    separate_speakers(shell, *state, kMeetingId, mono, segments);

    std::string seen = read_file(dir.path() / "env.txt");
    ASSERT_FALSE(seen.empty()) << "the program did not run";
    // PATH is the last line of env.txt; this drops its newline.
    seen.pop_back();
    EXPECT_EQ(seen.substr(seen.rfind('\n') + 1), (dir.path() / "stub").string() + c.want_after_folder);
}

// An unset PATH and one that is not valid UTF-8 both leave only the program's folder. A readable
// PATH follows it after a colon.
INSTANTIATE_TEST_SUITE_P(
    Paths, SeparateSpeakersSearchPathTest,
    ::testing::Values(SearchPathCase{"Unset", std::nullopt, ""},
                      SearchPathCase{"NotUnicode", std::string("/usr/bin:/opt/caf\xe9/bin"), ""},
                      SearchPathCase{"Set", std::string("/usr/bin:/bin"), ":/usr/bin:/bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeparateSpeakersTest, ProgramThatCannotStartIsLoggedAsAFailure) {
    // A regular file without the execute bit passes the program lookup but cannot be started.
    auto not_executable = dir.path() / "stub" / "not-a-program";
    std::filesystem::create_directories(not_executable.parent_path());
    write_file(not_executable, "data");
    env.set("PALLORIN_DIARIZE_BIN", not_executable.string());
    std::vector<Segment> segments{{0, 1000, "a", ""}};

    separate_speakers(shell, *state, kMeetingId, mono, segments);

    // The start failure leaves the speaker empty and logs one line, with the start error appended
    // to the fixed prefix.
    EXPECT_EQ(segments.front().speaker, "");
    auto log = log_messages(data_dir);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(std::string(kFailedPrefix) + "Couldn't start speaker separation: ")) << log[0];
}

TEST_F(SeparateSpeakersTest, UnreadableCallSideIsLoggedAndRunsNothing) {
    use_stub("0.0 -- 9.0 speaker_00\n0.0 -- 9.0 speaker_01\n");
    std::vector<Segment> segments{{0, 1000, "a", "system"}};

    // The system segment needs the call side extracted from a file that does not exist. That read
    // fails before any program starts, and the label is kept.
    separate_speakers(shell, *state, kMeetingId, dir.path() / "missing.wav", segments);

    EXPECT_FALSE(program_ran());
    EXPECT_EQ(segments.front().speaker, "system");
    auto log = log_messages(data_dir);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(std::string(kFailedPrefix) + "Couldn't read the recording: ")) << log[0];
}

TEST_F(SeparateSpeakersTest, MissingToolsThatCannotDownloadLeaveNoProgressEvent) {
    // Without the embedding model the tools are not ready, although the segmentation model
    // remains.
    std::filesystem::remove(embedding_model_path(data_dir));
    env.unset("PALLORIN_DIARIZE_BIN");
    testing::ClosedPort nobody;
    env.set("PALLORIN_SPEAKER_DOWNLOADS_URL", nobody.url(""));
    // Both the listing and the downloads point at a closed port.
    env.set("PALLORIN_SPEAKER_RELEASES_URL", nobody.url(""));
    // Big enough to be kept, so the first download is the embedding model's.
    write_file(segmentation_model_path(data_dir), std::string(400001, 's'));
    std::vector<Segment> segments{{0, 1000, "a", ""}};

    separate_speakers(shell, *state, kMeetingId, mono, segments);

    EXPECT_EQ(segments.front().speaker, "");
    // No diarize-progress event is sent when the tools cannot be installed. Only the two install
    // log lines appear.
    EXPECT_TRUE(progress_events().empty());
    auto log = log_messages(data_dir);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Downloading speaker tools on this PC.");
    EXPECT_TRUE(log[1].starts_with("Speaker tools could not download; keeping the unlabeled transcript. Download failed: "))
        << log[1];
}

}  // namespace
}  // namespace pallorin
