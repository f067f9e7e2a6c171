// The programs a processing job starts end with pallorin-harness, whether its input closes or a
// signal ends it: neither they nor what they started run on, no temporary folder of the job stays
// behind, and the meeting keeps the status it had, to be resumed at the next start. Killed at
// once, with no exit step, it still takes the programs it started with it.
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

#include "app/tests/download/test_support.hpp"
#include "app/tests/support/processes.hpp"
#include "job_fixture.hpp"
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
        if (testing::process_runs(pid)) running.push_back(pid);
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

class ProgramExitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = home.path() / "com.pallorin.app";
        temp = home.path() / "tmp";
        std::filesystem::create_directories(temp);
        place_stub_models(data_dir);
        wav = home.path() / "meeting.wav";
        write_one_second_recording(wav);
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

    // The processing settings: whisper-cli, then the speaker program.
    static json settings(bool diarize) {
        return {{"locale", "en"},     {"transcriptLanguage", "auto"}, {"whisperModel", "small"},
                {"llmModel", "fake"}, {"summaries", false},           {"diarize", diarize}};
    }

    // Imports the recording and starts its processing; answers the meeting's id.
    std::string start_processing(Harness& harness) {
        auto imported = harness.call("import_audio", {{"path", wav.string()}});
        if (imported["ok"] != true) {
            ADD_FAILURE() << imported.dump();
            return {};
        }
        const std::string id = imported["value"]["id"];
        EXPECT_EQ(harness.call("start_processing", {{"meetingId", id}})["ok"], true);
        return id;
    }

    // The process ids a program wrote to `pids` once it has written them all.
    static std::vector<pid_t> written_pids(const std::filesystem::path& pids) {
        if (!testing::eventually([&] { return read_file(pids).ends_with('\n'); }, 60s)) return {};
        std::vector<pid_t> written;
        std::istringstream text(read_file(pids));
        for (pid_t pid = 0; text >> pid;) written.push_back(pid);
        return written;
    }

    TempDir home;
    std::filesystem::path data_dir, temp, wav;
};

class ProgramExitTest : public ProgramExitFixture, public ::testing::WithParamInterface<Case> {};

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

    ASSERT_EQ(harness.call("set_settings", {{"settings", settings(true)}})["ok"], true);
    const std::string id = start_processing(harness);

    Leftovers leftovers{written_pids(pids)};
    ASSERT_EQ(leftovers.pids.size(), c.forks ? 2u : 1u) << "the program never started";
    ASSERT_EQ(still_running(leftovers.pids), leftovers.pids);

    const int code = c.signal != 0 ? harness.signal_and_wait(c.signal) : harness.finish();

    EXPECT_EQ(code, c.signal != 0 ? 128 + c.signal : 0) << harness.stderr_text();
    EXPECT_TRUE(testing::eventually([&] { return still_running(leftovers.pids).empty(); }, 10s))
        << still_running(leftovers.pids).size() << " process(es) the job started still run";
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{});
    // Stopping the program is no failure of the meeting: it is still to be transcribed.
    EXPECT_EQ(run_sqlite(data_dir / "meetings.db", "SELECT status, error FROM meetings WHERE id = " + sql_text(id) + ";"),
              "transcribing|\n");
}

// Killed at once, as a crash would end it: no exit step runs, yet the system kills the
// programs it started itself, whisper-cli and the notes engine both.
TEST_F(ProgramExitFixture, AKilledHarnessTakesItsProgramsWithIt) {
    const auto whisper_pids = home.path() / "whisper-pids";
    const auto engine_pids = home.path() / "engine-pids";
    const auto whisper = write_program("sleeper", sleeper_script(whisper_pids, false));
    std::filesystem::create_directories(data_dir / "ollama" / "runtime");
    const auto engine = data_dir / "ollama" / "runtime" / "ollama";
    write_file(engine, "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho \"$$\" > '" + engine_pids.string() +
                           "'\nexec sleep 300\n");
    ::chmod(engine.c_str(), 0755);
    // Nothing answers on the engine's own port, so the program starts the one it found.
    const testing::ClosedPort engine_port;
    Harness harness(home.path(), {{"TMPDIR", temp.string()},
                                  {"PALLORIN_MODELS_DIR", ""},
                                  {"PALLORIN_WHISPER_BIN", whisper.string()},
                                  {"PALLORIN_OLLAMA_URL", engine_port.url("")}});
    ASSERT_EQ(harness.call("set_settings", {{"settings", settings(false)}})["ok"], true);
    (void)start_processing(harness);
    harness.send({{"id", 1000}, {"cmd", "prepare_local_runtime"}, {"args", {{"summaries", true}}}});

    Leftovers leftovers{written_pids(whisper_pids)};
    const auto served = written_pids(engine_pids);
    leftovers.pids.insert(leftovers.pids.end(), served.begin(), served.end());
    ASSERT_EQ(leftovers.pids.size(), 2u) << "whisper-cli or the engine never started; is a server answering on "
                                            "127.0.0.1:11434?\n"
                                         << harness.stderr_text();
    ASSERT_EQ(still_running(leftovers.pids), leftovers.pids);

    harness.kill_now();

    EXPECT_TRUE(testing::eventually([&] { return still_running(leftovers.pids).empty(); }, 10s))
        << still_running(leftovers.pids).size() << " program(s) still run";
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
