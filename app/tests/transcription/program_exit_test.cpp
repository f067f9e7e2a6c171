// The programs a processing job starts end with pallorin-harness, whether its input closes or a
// signal ends it: neither they nor what they started run on, no temporary folder of the job stays
// behind, and the meeting keeps the status it had, to be resumed at the next start. Killed at
// once, with no exit step, it still takes the programs it started with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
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

namespace pallorin::test {
namespace {

// One second of two loud sides, so each is transcribed from a stem of its own.
void write_two_channel_recording(const std::filesystem::path& path) {
    auto writer = WavWriter::create(path, WavFormat{2, 16000, 16}, WavCreate::Truncate);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::vector<std::int16_t> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 2) % 2 ? 1000 : -1000;
    ASSERT_TRUE(writer->write_samples(samples).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
}

// Killed while whisper-cli runs, a program leaves its stems and whisper-cli's folder in the
// temporary folder. The next start removes them, and with them any such folder of a process id
// that is no running Pallorin (an unrelated program may have been given it), but never the folders
// of a Pallorin that runs on another data folder, and never anything through a link.
TEST_F(ProgramExitFixture, AStartRemovesTheWorkingFoldersOfAKilledProgram) {
    const auto pids = home.path() / "pids";
    const auto whisper = write_program("sleeper", sleeper_script(pids, false));
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", temp.string()}, {"PALLORIN_MODELS_DIR", ""}, {"PALLORIN_WHISPER_BIN", whisper.string()}};
    TempDir other_home;
    Harness other(other_home.path(), env);
    ASSERT_EQ(other.call("list_meetings")["ok"], true);

    std::vector<std::string> made;
    pid_t dead = 0;
    {
        Harness killed(home.path(), env);
        dead = killed.pid();
        ASSERT_EQ(killed.call("set_settings", {{"settings", settings(false)}})["ok"], true);
        auto imported = killed.call("import_audio", {{"path", wav.string()}});
        ASSERT_EQ(imported["ok"], true) << imported.dump();
        write_two_channel_recording(imported["value"]["wavPath"].get<std::string>());
        ASSERT_EQ(killed.call("start_processing", {{"meetingId", imported["value"]["id"]}})["ok"], true);
        Leftovers leftovers{written_pids(pids)};
        ASSERT_EQ(leftovers.pids.size(), 1u) << "whisper-cli never started: " << killed.stderr_text();
        made = left_in_temp();

        killed.kill_now();

        EXPECT_TRUE(testing::eventually([&] { return still_running(leftovers.pids).empty(); }, 10s));
    }
    std::sort(made.begin(), made.end());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0].starts_with("pallorin-stems-" + std::to_string(dead) + "-")) << made[0];
    EXPECT_TRUE(made[1].starts_with("pallorin-whisper-" + std::to_string(dead) + "-")) << made[1];

    enum Kind { Folder, File, Link };
    struct Case {
        std::string name;
        Kind kind;
        bool stays;
    };
    const std::string of_dead = std::to_string(dead) + "-";
    std::vector<Case> cases = {
        {made[0], Folder, false},
        {made[1], Folder, false},
        {"pallorin-whisper-" + std::to_string(other.pid()) + "-a1B2c3", Folder, true},
        {"pallorin-stems-" + std::to_string(::getpid()) + "-a1B2c3", Folder, false},
        {"pallorin-whisper-" + of_dead + "link00", Link, true},
        {"pallorin-stems-" + of_dead + "file00", File, true},
        {"pallorin-stems-" + of_dead + "longer7", Folder, true},
        {"pallorin-call-" + of_dead + "a1B2c3", Folder, false},
        {"pallorin-call-" + std::to_string(other.pid()) + "-a1B2c3", Folder, true},
    };
    const auto linked = home.path() / "linked";
    std::filesystem::create_directories(linked);
    write_file(linked / "kept", "kept");
    for (const auto& c : cases) {
        const auto path = temp / c.name;
        if (c.kind == Folder) std::filesystem::create_directories(path / "inside");
        if (c.kind == Folder) write_file(path / "inside" / "stem.wav", "RIFF");
        if (c.kind == File) write_file(path, "RIFF");
        if (c.kind == Link) std::filesystem::create_symlink(linked, path);
    }

    Harness again(home.path(), env);
    ASSERT_EQ(again.call("list_meetings")["ok"], true);
    EXPECT_EQ(again.finish(), 0);

    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(temp / c.name)), c.stays) << c.name;
    }
    EXPECT_EQ(read_file(linked / "kept"), "kept");
    EXPECT_EQ(other.finish(), 0);
}

}  // namespace
}  // namespace pallorin::test
