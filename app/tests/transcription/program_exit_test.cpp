// The programs a processing job starts end with pallorin-harness, whether its input closes or a
// signal ends it: neither they nor what they started run on, no temporary folder of the job stays
// behind, and the meeting keeps the status it had, to be resumed at the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/wav_writer.hpp"
#include "test_support.hpp"

namespace pallorin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Which program of the job is running when the harness ends.
enum class Stage { Whisper, Speakers };

struct Case {
    const char* name;
    Stage stage;
    bool forks;      // the program has started a program of its own, in its group
    int signal = 0;  // 0: the harness's input closes
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A program that writes its own process id (and its child's, when it forks) to `pids` and then
// sleeps far longer than any test runs.
std::string sleeper_script(const std::filesystem::path& pids, bool forks) {
    const std::string to_pids = " > '" + pids.string() + "'\n";
    if (forks) return "#!/bin/sh\nsleep 300 &\necho \"$$ $!\"" + to_pids + "wait\n";
    return "#!/bin/sh\necho \"$$\"" + to_pids + "exec sleep 300\n";
}

// The programs' process ids that still run.
std::vector<pid_t> still_running(const std::vector<pid_t>& pids) {
    std::vector<pid_t> running;
    for (pid_t pid : pids) {
        if (runs(pid)) running.push_back(pid);
    }
    return running;
}

// Kills what a failed case left running, so no sleeper outlives the test.
struct Leftovers {
    std::vector<pid_t> pids;
    ~Leftovers() {
        for (pid_t pid : still_running(pids)) ::kill(pid, SIGKILL);
    }
};

class ProgramExitTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        data_dir = home.path() / "com.pallorin.app";
        temp = home.path() / "tmp";
        std::filesystem::create_directories(data_dir / "models" / "diarization");
        std::filesystem::create_directories(temp);
        write_file(data_dir / "models" / "ggml-small.bin", "model");
        write_file(data_dir / "models" / "diarization" / "segmentation.onnx", "onnx");
        write_file(data_dir / "models" / "diarization" / "embedding.onnx", "onnx");
        wav = home.path() / "meeting.wav";
        auto writer = WavWriter::create(wav, WavFormat{1, 16000, 16}, WavCreate::Truncate);
        ASSERT_TRUE(writer.has_value()) << writer.error();
        std::vector<std::int16_t> samples(16000);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 1000 : -1000;
        ASSERT_TRUE(writer->write_samples(samples).has_value());
        ASSERT_TRUE(writer->finalize().has_value());
    }

    std::filesystem::path write_program(const std::string& name, const std::string& text) {
        const auto path = home.path() / name;
        write_file(path, text);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::vector<std::string> left_in_temp() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp)) names.push_back(entry.path().filename());
        return names;
    }

    TempDir home;
    std::filesystem::path data_dir, temp, wav;
};

TEST_P(ProgramExitTest, NothingTheJobStartedOutlivesTheHarness) {
    const Case& c = GetParam();
    const auto pids = home.path() / "pids";
    const auto sleeper = write_program("sleeper", sleeper_script(pids, c.forks));
    // The stub whisper-cli that finishes at once, with one unlabelled segment for the speakers.
    const auto plan = home.path() / "plan.json";
    write_file(plan, json{{"*",
                           {{"json", json{{"transcription",
                                           {{{"offsets", {{"from", 0}, {"to", 900}}}, {"text", " Hello there."}}}}}
                                         .dump()}}}}
                         .dump());
    const bool whisper_sleeps = c.stage == Stage::Whisper;
    Harness harness(home.path(),
                    {{"TMPDIR", temp.string()},
                     {"STUB_WHISPER_PLAN", plan.string()},
                     {"STUB_WHISPER_LOG", ""},
                     {"PALLORIN_MODELS_DIR", ""},
                     {"PALLORIN_WHISPER_BIN", whisper_sleeps ? sleeper.string() : std::string(PALLORIN_STUB_WHISPER)},
                     {"PALLORIN_DIARIZE_BIN", whisper_sleeps ? "/bin/true" : sleeper.string()}});

    json settings = {{"locale", "en"},       {"transcriptLanguage", "auto"}, {"whisperModel", "small"},
                     {"llmModel", "fake"},   {"summaries", false},           {"diarize", true}};
    ASSERT_EQ(harness.call("set_settings", {{"settings", settings}})["ok"], true);
    auto imported = harness.call("import_audio", {{"path", wav.string()}});
    ASSERT_EQ(imported["ok"], true) << imported.dump();
    const std::string id = imported["value"]["id"];
    ASSERT_EQ(harness.call("start_processing", {{"meetingId", id}})["ok"], true);

    ASSERT_TRUE(eventually([&] { return read_file(pids).ends_with('\n'); }, 60s)) << "the program never started";
    Leftovers leftovers;
    std::istringstream written(read_file(pids));
    for (pid_t pid = 0; written >> pid;) leftovers.pids.push_back(pid);
    ASSERT_EQ(leftovers.pids.size(), c.forks ? 2u : 1u);
    ASSERT_EQ(still_running(leftovers.pids), leftovers.pids);

    const int code = c.signal != 0 ? harness.signal_and_wait(c.signal) : harness.finish();

    EXPECT_EQ(code, c.signal != 0 ? 128 + c.signal : 0) << harness.stderr_text();
    EXPECT_TRUE(eventually([&] { return still_running(leftovers.pids).empty(); }, 10s))
        << still_running(leftovers.pids).size() << " process(es) the job started still run";
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{});
    // Stopping the program is no failure of the meeting: it is still to be transcribed.
    EXPECT_EQ(run_sqlite(data_dir / "meetings.db", "SELECT status, error FROM meetings WHERE id = " + sql_text(id) + ";"),
              "transcribing|\n");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProgramExitTest,
    ::testing::Values(Case{"WhisperInputCloses", Stage::Whisper, false},
                      Case{"WhisperWithChildInputCloses", Stage::Whisper, true},
                      Case{"WhisperWithChildTerminated", Stage::Whisper, true, SIGTERM},
                      Case{"WhisperInterrupted", Stage::Whisper, false, SIGINT},
                      Case{"SpeakersInputCloses", Stage::Speakers, false},
                      Case{"SpeakersWithChildTerminated", Stage::Speakers, true, SIGTERM},
                      Case{"SpeakersWithChildHungUp", Stage::Speakers, true, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin::test
