// What an import leaves in recordings/ when its program is killed, and the names its recording
// takes: the conversion writes under a temporary name, a killed program's temporary goes at the
// next start, and a finished import takes the first free name of its second only when its
// meeting is stored, replacing nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/core/test_support.hpp"
#include "app/tests/support/processes.hpp"
#include "common/wav_writer.hpp"
#include "import_support.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;

const std::regex kRecordingName(R"(\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.wav)");

// The name a recording of that second gets first.
std::string recording_name_of(std::time_t second) {
    std::tm local{};
    localtime_r(&second, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return std::string(text) + ".wav";
}

// Kills a converter that a failed case left running.
struct Leftover {
    pid_t pid;
    ~Leftover() {
        if (testing::process_runs(pid)) ::kill(pid, SIGKILL);
    }
};

class ImportLeftovers : public ::testing::Test {
protected:
    void SetUp() override {
        // The converter writes a piece of its output, tells its process id, and goes on (as the
        // real ffmpeg) only once the test lets it.
        testing::write_script(converter(), "echo \"$$\" > '" + pid_file().string() +
                                                "'\nfor last; do :; done\nprintf RIFF > \"${last#file:}\"\n"
                                                "while [ ! -e '" +
                                                release().string() + "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"\n");
        // Stereo at 48 kHz: a conversion, not a copy.
        auto writer = WavWriter::create(source(), WavFormat{2, 48000, 16}, WavCreate::Truncate);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_samples(std::vector<std::int16_t>(96000, 1000)));
        ASSERT_TRUE(writer->finalize());
    }

    fs::path converter() const { return home.path() / "ffmpeg"; }
    fs::path pid_file() const { return home.path() / "converter-pid"; }
    fs::path release() const { return home.path() / "release"; }
    fs::path source() const { return home.path() / "call.wav"; }
    fs::path data_dir() const { return home.path() / "com.pallorin.app"; }
    fs::path recordings() const { return data_dir() / "recordings"; }

    std::unique_ptr<test::Harness> start_harness() {
        return std::make_unique<test::Harness>(home.path(),
                                               std::vector<std::pair<std::string, std::string>>{
                                                   {"PALLORIN_FFMPEG", converter().string()}});
    }

    // Sends the import and waits until the converter runs; answers the converter's process id.
    pid_t import_until_converting(test::Harness& harness, int id) {
        fs::remove(pid_file());
        harness.send({{"id", id}, {"cmd", "import_audio"}, {"args", {{"path", source().string()}}}});
        if (!testing::eventually([&] { return testing::read_bytes(pid_file()).ends_with('\n'); })) {
            ADD_FAILURE() << "the converter never started: " << harness.stderr_text();
            return 0;
        }
        return std::stoi(testing::read_bytes(pid_file()));
    }

    std::set<std::string> recording_names() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(recordings(), ec)) names.insert(entry.path().filename());
        return names;
    }

    test::TempDir home;
};

// Killed outright while FFmpeg converts: no exit step runs, so the partial file stays until the
// next start, which removes it. It never carried a recording's name, and no meeting names it.
TEST_F(ImportLeftovers, AnImportCutOffByAKillLeavesNothingOnceTheProgramStartsAgain) {
    {
        auto harness = start_harness();
        Leftover converting{import_until_converting(*harness, 1)};
        ASSERT_NE(converting.pid, 0);
        const auto during = recording_names();
        ASSERT_EQ(during.size(), 1u);
        EXPECT_FALSE(std::regex_match(*during.begin(), kRecordingName)) << *during.begin();

        harness->kill_now();

        EXPECT_TRUE(testing::eventually([&] { return !testing::process_runs(converting.pid); }));
        EXPECT_EQ(recording_names(), during) << "the killed program had no exit to remove its file";
    }

    auto again = start_harness();
    auto listed = again->call("list_meetings", nlohmann::json::object());

    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_TRUE(listed["value"].is_array() && listed["value"].empty()) << listed.dump();
    EXPECT_EQ(recording_names(), std::set<std::string>{});
    EXPECT_EQ(again->finish(), 0);
}

// A start takes only regular files of the import temporaries' own form, and only while it holds
// the data folder's lock: without it another program, on this computer or another, may be
// converting into them.
TEST_F(ImportLeftovers, AStartRemovesOnlyImportTemporariesAndOnlyWithTheDataFolderLock) {
    struct Entry {
        std::string name;
        enum { File, Folder, Link } kind;
        bool an_import_temporary;
    };
    const std::vector<Entry> entries = {
        {".import-4194305-0.wav", Entry::File, true},
        {".import-" + std::to_string(::getpid()) + "-17.wav", Entry::File, true},
        {".import-1-3.wav", Entry::Link, false},
        {".import-1-4.wav", Entry::Folder, false},
        {"2024-05-06-070809.wav", Entry::File, false},
        {"2024-05-06-070809-2.wav", Entry::File, false},
        {".import-1-x.wav", Entry::File, false},
        {".import-1-5.wav.part", Entry::File, false},
        {".import--5.wav", Entry::File, false},
        {"import-1-5.wav", Entry::File, false},
    };
    const fs::path outside = home.path() / "kept.wav";
    for (bool lock_possible : {true, false}) {
        SCOPED_TRACE(lock_possible ? "with the lock" : "without the lock");
        fs::remove_all(data_dir());
        fs::create_directories(recordings());
        testing::write_bytes(outside, "RIFF outside");
        // A lock file that cannot be opened: the program goes on without the lock.
        if (!lock_possible) fs::create_directories(data_dir() / "pallorin.lock");
        for (const auto& e : entries) {
            const auto path = recordings() / e.name;
            if (e.kind == Entry::File) testing::write_bytes(path, "RIFF");
            if (e.kind == Entry::Folder) fs::create_directories(path / "inside");
            if (e.kind == Entry::Link) fs::create_symlink(outside, path);
        }

        auto harness = start_harness();
        EXPECT_EQ(harness->call("list_meetings", nlohmann::json::object())["ok"], true);
        EXPECT_EQ(harness->finish(), 0);

        for (const auto& e : entries) {
            const bool removed = e.an_import_temporary && lock_possible;
            EXPECT_EQ(fs::exists(fs::symlink_status(recordings() / e.name)), !removed) << e.name;
        }
        EXPECT_EQ(testing::read_bytes(outside), "RIFF outside");
        EXPECT_TRUE(fs::exists(recordings() / ".import-1-4.wav" / "inside"));
    }
}

// Until its meeting is stored, an import holds no recording's name: a recording started in the
// same second meanwhile keeps its own, and the import takes the next free one without touching
// it. With nothing in the way the import gets its second's first name.
TEST_F(ImportLeftovers, AFinishedImportTakesTheFirstFreeNameOfItsSecondWhenItsMeetingIsStored) {
    struct Case {
        const char* what;
        bool taken_meanwhile;
        const char* ending;
    };
    const Case cases[] = {{"nothing in the way", false, ".wav"}, {"its name taken meanwhile", true, "-2.wav"}};
    auto harness = start_harness();
    int id = 1;
    std::set<std::string> kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(release());
        const std::time_t sent = std::time(nullptr);
        Leftover converting{import_until_converting(*harness, id++)};
        ASSERT_NE(converting.pid, 0);
        const std::time_t seen = std::time(nullptr);
        std::set<std::string> during = recording_names();
        for (const auto& name : kept) during.erase(name);
        ASSERT_EQ(during.size(), 1u);
        EXPECT_FALSE(std::regex_match(*during.begin(), kRecordingName)) << *during.begin();

        // Recordings of every second the import may have taken its name in.
        std::map<std::string, std::string> others;
        for (std::time_t second = sent - 1; c.taken_meanwhile && second <= seen + 1; ++second) {
            const std::string name = recording_name_of(second);
            if (kept.contains(name)) continue;
            others[name] = "recording of " + name;
            testing::write_bytes(recordings() / name, others[name]);
            kept.insert(name);
        }
        testing::write_bytes(release(), "");
        auto answer = harness->next_answer();

        ASSERT_EQ(answer["ok"], true) << answer.dump();
        const fs::path wav = answer["value"]["wavPath"].get<std::string>();
        EXPECT_EQ(wav.parent_path(), recordings());
        const std::string name = wav.filename();
        bool of_its_second = false;
        for (std::time_t second = sent - 1; second <= seen + 1; ++second) {
            const std::string first = recording_name_of(second);
            of_its_second |= name == first.substr(0, first.size() - 4) + c.ending;
        }
        EXPECT_TRUE(of_its_second) << name;
        EXPECT_EQ(testing::read_wav(wav).samples.size(), 16000u);
        for (const auto& [other, bytes] : others) EXPECT_EQ(testing::read_bytes(recordings() / other), bytes) << other;
        // The recordings and nothing else: no temporary is left.
        kept.insert(name);
        EXPECT_EQ(recording_names(), kept);
    }
    EXPECT_EQ(harness->finish(), 0);
    EXPECT_EQ(recording_names(), kept) << "the exit removed a stored meeting's recording";
}

}  // namespace
}  // namespace pallorin
