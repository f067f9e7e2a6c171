// Faults injected on purpose, through the harness and the real recorder: a process killed in the
// middle of its work, a disk that fills up, a library another program holds, a save cut short.
// Each case checks that what was recorded or stored survives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/core/test_support.hpp"
#include "common/testing/small_disk.hpp"
#include "common/wav_reader.hpp"
#include "common/wav_writer.hpp"
#include "core/library.hpp"
#include "core/settings.hpp"
#include "platform/proc_stat.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Harness;
using test::TempDir;
using test_support::SmallDisk;

const std::string kRecorder = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";
constexpr auto kPatience = std::chrono::seconds(60);

template <class Check>
bool eventually(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The process's state letter, or nothing once it is gone. A zombie counts as gone.
std::optional<char> process_state(pid_t pid) {
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->state == 'Z') return std::nullopt;
    return stat->state;
}

// The recorder the harness started: its child whose program is pallorin-recorder.
std::optional<pid_t> recorder_of(pid_t harness) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto stat = read_proc_stat(pid);
        if (!stat || !stat->name.starts_with("pallorin-record")) continue;
        if (stat->parent == harness && stat->state != 'Z') return pid;
    }
    return std::nullopt;
}

class FaultsTest : public ::testing::Test {
protected:
    fs::path data_dir() const { return home.path() / "com.pallorin.app"; }
    std::vector<std::pair<std::string, std::string>> recorder_env() const {
        return {{"PALLORIN_RECORDER_BIN", kRecorder}, {"PALLORIN_TEST_TONE", "1"}};
    }
    // The recordings folder on a disk of `bytes`; nullptr where the test may not mount one.
    std::unique_ptr<SmallDisk> recordings_on_small_disk(std::size_t bytes) {
        auto disk = SmallDisk::mount(bytes);
        if (!disk) return disk;
        fs::create_directories(data_dir());
        fs::create_symlink(disk->path(), data_dir() / "recordings");
        return disk;
    }

    TempDir home;
};

// The recorder dies with SIGKILL: the file holds what the last header refresh described, and the
// next command is answered by a new recorder.
TEST_F(FaultsTest, RecorderKilledMidRecording) {
    Harness harness(home.path(), recorder_env());
    const auto started = harness.call("recorder_start", {{"sources", json::array({"mic"})}});
    ASSERT_EQ(started.at("ok"), true) << started.dump();
    const fs::path wav = started.at("value").get<std::string>();
    // The header is refreshed about once a second while recording.
    ASSERT_TRUE(eventually([&] {
        const std::string bytes = test::read_file(wav);
        return bytes.size() >= 44 && u32_at(bytes, 40) > 0;
    }));
    const auto recorder = recorder_of(harness.pid());
    ASSERT_TRUE(recorder);
    ASSERT_EQ(::kill(*recorder, SIGKILL), 0);
    // A recorder that dies while a command waits costs that command its whole wait; the next
    // command must come after the death, as it would from a person.
    ASSERT_TRUE(eventually([&] { return !recorder_of(harness.pid()); }));
    // The first thread shows as a zombie while the recorder's other threads still end; until they
    // have, the harness cannot collect it and takes it for running.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        const fs::directory_iterator threads("/proc/" + std::to_string(*recorder) + "/task", ec);
        return ec || std::distance(threads, fs::directory_iterator()) <= 1;
    }));

    auto reader = WavReader::open(wav);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->shape(), (WavShape{1, 16000, 16, WavSampleKind::Integer}));
    const std::string bytes = test::read_file(wav);
    EXPECT_GT(u32_at(bytes, 40), 0u);
    EXPECT_LE(u32_at(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(u32_at(bytes, 4), u32_at(bytes, 40) + 36);
    std::vector<std::int16_t> samples(4096);
    std::uint64_t read = 0;
    while (auto got = reader->read_i16(samples)) {
        if (*got == 0) break;
        read += *got;
    }
    EXPECT_EQ(read, u32_at(bytes, 40) / 2);

    // A Stop pressed after the end answers the meeting stored from the killed recorder's file;
    // then a new recorder has nothing to stop, and records again.
    const auto late = harness.call("recorder_stop");
    ASSERT_EQ(late.at("ok"), true) << late.dump();
    EXPECT_EQ(late.at("value").at("wavPath"), wav.string());
    EXPECT_EQ(harness.call("recorder_stop").at("error"), "Nothing is recording.");
    ASSERT_EQ(harness.call("recorder_start", {{"sources", json::array({"mic"})}}).at("ok"), true);
    const auto stopped = harness.call("recorder_stop");
    ASSERT_EQ(stopped.at("ok"), true) << stopped.dump();
    // What the killed recorder wrote is a meeting too, older than the new one.
    const auto listed = harness.call("list_meetings").at("value");
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[1].at("wavPath"), wav.string());
    EXPECT_EQ(harness.finish(), 0);
}

// The desktop side dies: the recorder sees the end of its input and finishes the file.
TEST_F(FaultsTest, DesktopKilledMidRecording) {
    Harness harness(home.path(), recorder_env());
    const auto started = harness.call("recorder_start", {{"sources", json::array({"mic", "system"})}});
    ASSERT_EQ(started.at("ok"), true) << started.dump();
    const fs::path wav = started.at("value").get<std::string>();
    const auto recorder = recorder_of(harness.pid());
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return fs::file_size(wav) > 44 + 16000; }));
    harness.kill_now();

    ASSERT_TRUE(eventually([&] { return !process_state(*recorder); })) << "the recorder kept running";
    const std::string bytes = test::read_file(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.size() % 4, 0u);  // whole stereo frames after the 44-byte header
}

// The disk fills while recording: the recording fails with the system's text, and the file keeps
// everything that reached the disk, described by its header and stored as a meeting.
TEST_F(FaultsTest, DiskFillsDuringARecording) {
    auto disk = recordings_on_small_disk(128 * 1024);
    if (!disk) GTEST_SKIP() << "no right to mount a small disk here";
    Harness harness(home.path(), recorder_env());
    const auto started = harness.call("recorder_start", {{"sources", json::array({"mic"})}});
    ASSERT_EQ(started.at("ok"), true) << started.dump();
    const fs::path wav = started.at("value").get<std::string>();
    const auto stopped = [&] {
        // 32 KB a second fills the disk in a few seconds; the stop then answers the failure.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        return harness.call("recorder_stop");
    }();
    EXPECT_EQ(stopped.at("ok"), false);
    EXPECT_EQ(stopped.at("error"), "Couldn't write the recording: No space left on device (os error 28)");
    const std::string bytes = test::read_file(wav);
    ASSERT_GT(bytes.size(), 44u + 32000u);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_TRUE(WavReader::open(wav));
    // Everything that reached the disk is kept as a meeting.
    const auto listed = harness.call("list_meetings").at("value");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0].at("wavPath"), wav.string());
    EXPECT_EQ(listed[0].at("durationMs"), (bytes.size() - 44) / 2 * 1000 / 16000);
    EXPECT_EQ(harness.finish(), 0);
}

// The disk fills during an import: the import fails, leaves no file, stores no meeting, and an
// earlier recording on that disk is untouched.
TEST_F(FaultsTest, DiskFillsDuringAnImport) {
    auto disk = recordings_on_small_disk(96 * 1024);
    if (!disk) GTEST_SKIP() << "no right to mount a small disk here";
    test::write_file(*disk / "earlier.wav", "an earlier recording");
    struct Case {
        const char* name;
        WavFormat format;
        const char* error;
    };
    const Case cases[] = {
        {"ready.wav", WavFormat{1, 16000, 16}, "Couldn't copy the audio file: No space left on device (os error 28)"},
        {"stereo.wav", WavFormat{2, 16000, 16}, "No space left on device (os error 28)"},
    };
    Harness harness(home.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = home.path() / c.name;
        auto writer = WavWriter::create(source, c.format, WavCreate::Truncate);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_samples(std::vector<std::int16_t>(200'000, 1000)));
        ASSERT_TRUE(writer->finalize());
        const auto answer = harness.call("import_audio", {{"path", source.string()}});
        EXPECT_EQ(answer.at("ok"), false);
        EXPECT_EQ(answer.value("error", ""), c.error);
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(disk->path())) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"earlier.wav"});
    }
    EXPECT_EQ(test::read_file(*disk / "earlier.wav"), "an earlier recording");
    EXPECT_EQ(harness.call("list_meetings").at("value").size(), 0u);
    EXPECT_EQ(harness.finish(), 0);
}

// Another program holds the library: a change waits its time and fails with the database's text;
// nothing is lost, and the same change goes through once the library is free.
TEST_F(FaultsTest, LibraryLockedByAnotherProcess) {
    { Harness setup(home.path()); EXPECT_EQ(setup.finish(), 0); }
    const fs::path db = data_dir() / "meetings.db";
    const std::string id = new_meeting_id();
    test::run_sqlite(db, "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, status) VALUES (" +
                             test::sql_text(id) + ", 1, '/x.wav', 1, 'recorded')");

    SpawnOptions options;
    options.argv = {test::kSqliteProgram, db.string()};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto holder = ChildProcess::spawn(options);
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_TRUE(write_all(holder->stdin_fd().get(), "BEGIN EXCLUSIVE;\nSELECT 'held';\n"));
    std::string said;
    ASSERT_TRUE(eventually([&] {
        char buffer[64];
        const auto n = ::read(holder->stdout_fd().get(), buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        return said.find("held") != std::string::npos;
    }));

    Harness harness(home.path());
    const auto refused = harness.call("delete_meeting", {{"meetingId", id}});
    EXPECT_EQ(refused.at("ok"), false);
    EXPECT_EQ(refused.value("error", ""), "Couldn't delete the meeting: database is locked");
    EXPECT_EQ(harness.call("get_meeting", {{"meetingId", id}}).at("ok"), true);

    ASSERT_TRUE(write_all(holder->stdin_fd().get(), "COMMIT;\n.quit\n"));
    holder->stdin_fd().reset();
    (void)holder->wait();
    EXPECT_EQ(harness.call("delete_meeting", {{"meetingId", id}}).at("ok"), true);
    EXPECT_EQ(harness.call("list_meetings").at("value").size(), 0u);
    EXPECT_EQ(harness.finish(), 0);
}

// The program dies while it saves settings, again and again at random moments: settings.json is
// always the old or the new record, never a broken file that would reset them to the defaults.
TEST_F(FaultsTest, SettingsSaveCutShortLeavesTheOldOrTheNewFile) {
    const json first = {{"locale", "es"}, {"transcriptLanguage", "es"}, {"whisperModel", "base"}, {"llmModel", "a"}};
    const json second = {{"locale", "en"}, {"transcriptLanguage", "en"}, {"whisperModel", "small"}, {"llmModel", "b"}};
    { Harness setup(home.path()); ASSERT_EQ(setup.call("set_settings", {{"settings", first}}).at("ok"), true); setup.finish(); }
    const Settings first_stored = *settings_from_json(first);
    const Settings second_stored = *settings_from_json(second);
    std::mt19937 random(4242);
    for (int round = 0; round < 20; ++round) {
        Harness harness(home.path());
        for (int i = 0; i < 200; ++i) harness.send({{"id", i}, {"cmd", "set_settings"}, {"args", {{"settings", i % 2 ? first : second}}}});
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
        harness.kill_now();
        const auto stored = parse_settings_text(test::read_file(data_dir() / "settings.json"));
        ASSERT_TRUE(stored) << "round " << round << ": " << stored.error();
        EXPECT_TRUE(*stored == first_stored || *stored == second_stored) << "round " << round;
    }
}

}  // namespace
}  // namespace pallorin
