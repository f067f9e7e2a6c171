#pragma once
// The fixture of the tests of recordings that end without a stop's answer: the data folder of a
// real harness, its notes of unfinished recordings, and what the library holds.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace pallorin::test {

using nlohmann::json;

inline const std::string kRealRecorder = std::string(PALLORIN_BIN_DIR) + "/pallorin-recorder";
inline constexpr const char* kSavedSentence =
    "The recorder stopped unexpectedly. What it recorded until then is saved in the Library.";
// A tenth of a second of the test tone: 16 kHz, one channel, 16-bit samples.
inline constexpr std::uintmax_t kTenthOfASecond = 3200;

inline std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// A 16 kHz mono header whose sizes were never filled in, as a recorder cut off early leaves it.
inline std::string unfinished_header() {
    return std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
}

// Starts a recording and waits until more than `audio_bytes` of audio are in its file. The events
// seen on the way are kept: a test may ask what the page heard while the recording began.
inline std::string start_recording(Harness& harness, std::uintmax_t audio_bytes = kTenthOfASecond) {
    auto started = harness.call("recorder_start", {{"sources", json::array({"mic"})}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    if (started["ok"] != true) return {};
    const std::string wav = started["value"];
    EXPECT_TRUE(eventually([&] {
        (void)harness.call("boot_plan");
        std::error_code ignored;
        return std::filesystem::file_size(wav, ignored) > 44 + audio_bytes;
    }));
    return wav;
}

// The recorder errors the page has been told of so far, in order.
inline std::vector<std::string> recorder_errors(const Harness& harness) {
    std::vector<std::string> errors;
    for (const auto& line : harness.events) {
        if (line["event"] == "recorder-event" && line["payload"]["event"] == "error") {
            errors.push_back(line["payload"]["message"]);
        }
    }
    return errors;
}

class LostRecordingTest : public ::testing::Test {
public:
    std::filesystem::path data_dir() const { return home.path() / "com.pallorin.app"; }
    std::filesystem::path notes_folder() const { return data_dir() / "recording-notes"; }
    // Where an earlier build kept its one note; still read.
    std::filesystem::path single_note_path() const { return data_dir() / "recording-in-progress.json"; }

    // No recording is noted any more: every meeting is stored or its file removed.
    bool no_notes() const {
        std::error_code ec;
        return !std::filesystem::exists(single_note_path()) &&
               (!std::filesystem::exists(notes_folder()) || std::filesystem::is_empty(notes_folder(), ec));
    }
    std::vector<std::filesystem::path> note_files() const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(notes_folder(), ec)) files.push_back(entry.path());
        std::ranges::sort(files);
        return files;
    }

    std::string meetings() const {
        return test::run_sqlite(data_dir() / "meetings.db", "SELECT wav_path, status FROM meetings ORDER BY rowid;");
    }

    std::vector<std::pair<std::string, std::uint64_t>> stored_recordings() const {
        const std::string rows =
            test::run_sqlite(data_dir() / "meetings.db", "SELECT wav_path, duration_ms FROM meetings ORDER BY rowid;");
        std::vector<std::pair<std::string, std::uint64_t>> out;
        std::size_t start = 0;
        for (auto end = rows.find('\n'); end != std::string::npos; end = rows.find('\n', start)) {
            const std::string row = rows.substr(start, end - start);
            const auto bar = row.rfind('|');
            out.emplace_back(row.substr(0, bar), std::stoull(row.substr(bar + 1)));
            start = end + 1;
        }
        return out;
    }

    // The header of a stored recording describes exactly the whole frames on disk, and the
    // meeting's duration is theirs.
    static void expect_whole(const std::string& wav, std::uint64_t duration_ms) {
        const std::string bytes = test::read_file(wav);
        ASSERT_GT(bytes.size(), 44u) << wav;
        EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8) << wav;
        EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44) << wav;
        const std::uint32_t block = static_cast<unsigned char>(bytes[32]);
        ASSERT_GT(block, 0u);
        EXPECT_EQ((bytes.size() - 44) % block, 0u);
        EXPECT_EQ(duration_ms, (bytes.size() - 44) / block * 1000 / 16000);
    }

    // The recorder writing the recording in progress, from the data folder's note.
    pid_t noted_recorder() const {
        const auto notes = note_files();
        EXPECT_EQ(notes.size(), 1u);
        if (notes.empty()) return -1;
        const auto note = json::parse(test::read_file(notes.back()));
        return note.at("recorderPid").get<pid_t>();
    }

    // The listing once the start has stored what the last program left: its notes are gone.
    json listing_after_start(Harness& harness) const {
        EXPECT_TRUE(eventually([&] { return no_notes(); })) << "the start never settled its notes";
        auto listed = harness.call("list_meetings");
        EXPECT_EQ(listed["ok"], true) << listed.dump();
        return listed["value"];
    }

    static std::vector<std::pair<std::string, std::string>> real_recorder_env() {
        return {{"PALLORIN_RECORDER_BIN", kRealRecorder}, {"PALLORIN_TEST_TONE", "1"}};
    }

    // A recording whose program is killed in its middle, its recorder held stopped first when
    // `hold_recorder`: the file and its recorder.
    struct KilledRecording {
        std::string wav;
        pid_t recorder = -1;
    };
    KilledRecording record_then_kill_program(bool hold_recorder = false) {
        Harness harness(home.path(), real_recorder_env());
        KilledRecording killed;
        killed.wav = start_recording(harness);
        if (killed.wav.empty()) return killed;
        killed.recorder = noted_recorder();
        if (hold_recorder) {
            EXPECT_EQ(::kill(killed.recorder, SIGSTOP), 0);
        }
        harness.kill_now();
        return killed;
    }

    static bool saw_error(const Harness& harness, const std::string& message) {
        const auto errors = recorder_errors(harness);
        return std::ranges::find(errors, message) != errors.end();
    }

    TempDir home;
};

}  // namespace pallorin::test
