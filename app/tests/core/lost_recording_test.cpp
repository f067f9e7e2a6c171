// A recording is never lost, however it ends: its recorder crashes or is killed, the program and
// its recorder are signalled together as the end of a desktop session does, the program itself is
// killed, or it ends just after a Stop. Real harness, real recorder with its test tone.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lost_recording_fixture.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Harness;
using test::runs;
using test::start_recording;
using test::LostRecordingTest;
using test::TempDir;
using test::kRealRecorder;
using test::kSavedSentence;
using test::unfinished_header;

struct Crash {
    const char* name;
    int signal;
};

void PrintTo(const Crash& crash, std::ostream* os) { *os << crash.name; }

class RecorderEndsMidRecording : public LostRecordingTest, public ::testing::WithParamInterface<Crash> {};

// The recorder crashes or is killed: the page is told, the recording is a meeting whose header
// matches its bytes, the note is gone, and Record works again.
TEST_P(RecorderEndsMidRecording, StoresWhatItRecordedAndRecordsAgain) {
    ASSERT_TRUE(std::filesystem::exists(kRealRecorder)) << "build pallorin-recorder first";
    Harness harness(home.path(), real_recorder_env());
    const std::string wav = start_recording(harness);
    ASSERT_FALSE(wav.empty());
    const pid_t recorder = noted_recorder();
    ASSERT_EQ(::kill(recorder, GetParam().signal), 0);

    ASSERT_TRUE(eventually([&] {
        (void)harness.call("boot_plan");
        return saw_error(harness, kSavedSentence);
    })) << "the page was never told";
    const auto stored = stored_recordings();
    ASSERT_EQ(stored.size(), 1u) << meetings();
    EXPECT_EQ(stored[0].first, wav);
    expect_whole(wav, stored[0].second);
    EXPECT_EQ(meetings(), wav + "|recorded\n");
    EXPECT_TRUE(no_notes());
    EXPECT_FALSE(runs(recorder));

    // A new recorder takes the next recording, and its Stop stores it as usual.
    const std::string next = start_recording(harness);
    ASSERT_FALSE(next.empty());
    auto stopped = harness.call("recorder_stop");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(meetings(), wav + "|recorded\n" + next + "|recorded\n");
    EXPECT_TRUE(no_notes());
    EXPECT_EQ(harness.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Crashes, RecorderEndsMidRecording,
                         ::testing::Values(Crash{"Killed", SIGKILL}, Crash{"SegmentationFault", SIGSEGV},
                                           Crash{"Terminated", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program is killed while it records: the next start stores the recording, whole, and takes
// no other file of recordings/ into the library.
TEST_F(LostRecordingTest, AKilledProgramsRecordingIsStoredAtTheNextStart) {
    const auto [wav, recorder] = record_then_kill_program();
    ASSERT_FALSE(wav.empty());
    // A file nobody noted: a deleted meeting's recording that could not be removed, or one put there.
    const auto stray = data_dir() / "recordings" / "2020-01-01-000000.wav";
    std::filesystem::copy_file(wav, stray);

    Harness next(home.path(), real_recorder_env());
    const json listed = listing_after_start(next);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["wavPath"], wav);
    EXPECT_EQ(listed[0]["status"], "recorded");
    EXPECT_FALSE(runs(recorder));
    expect_whole(wav, listed[0]["durationMs"].get<std::uint64_t>());
    EXPECT_TRUE(std::filesystem::exists(stray));
    EXPECT_EQ(next.finish(), 0);

    // Once stored, later starts store nothing more.
    Harness later(home.path());
    EXPECT_EQ(later.call("list_meetings")["value"].size(), 1u);
    EXPECT_EQ(later.finish(), 0);
}

// Both places a note is read from: this build's folder of notes, and the one note an earlier
// build kept.
struct NotePlace {
    const char* name;
    bool single;
};

void PrintTo(const NotePlace& place, std::ostream* os) { *os << place.name; }

class NotedAtStart : public LostRecordingTest, public ::testing::WithParamInterface<NotePlace> {
protected:
    std::filesystem::path note_for(const std::string& wav_name) const {
        if (GetParam().single) return single_note_path();
        std::filesystem::create_directories(notes_folder());
        return notes_folder() / (wav_name + ".json");
    }
};

// A killed program whose recording held no audio yet: the file goes, as after a stop of nothing.
TEST_P(NotedAtStart, ARecordingWithoutAudioIsRemoved) {
    std::filesystem::create_directories(data_dir() / "recordings");
    const auto wav = data_dir() / "recordings" / "2026-01-01-090000.wav";
    test::write_file(wav, unfinished_header() + "x");
    test::write_file(note_for(wav.filename()), R"({"wav":"2026-01-01-090000.wav","recorderPid":1,"recorderStart":1})");
    Harness harness(home.path());
    EXPECT_EQ(listing_after_start(harness).size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_NE(test::read_file(data_dir() / "logs" / "pallorin.log")
                  .find("Recording stopped with no audio samples. The WAV file is only a header."),
              std::string::npos);
    EXPECT_EQ(harness.finish(), 0);
}

// A note that names anything but a file of recordings/ takes nothing into the library.
TEST_P(NotedAtStart, ANoteNamingAnotherPlaceIsIgnored) {
    TempDir elsewhere;
    const auto outside = elsewhere.path() / "secret.wav";
    const std::string recording = unfinished_header() + std::string(3200, '\1');
    test::write_file(outside, recording);
    std::filesystem::create_directories(data_dir());
    for (const std::string& name : {outside.string(), std::string("../secret.wav"), std::string("notes.txt")}) {
        SCOPED_TRACE(name);
        // A note in the folder must also name the file its own name carries.
        test::write_file(note_for(GetParam().single ? name : "secret.wav"), json{{"wav", name}}.dump());
        Harness harness(home.path());
        EXPECT_EQ(listing_after_start(harness).size(), 0u);
        EXPECT_EQ(harness.finish(), 0);
    }
    EXPECT_EQ(test::read_file(outside), recording) << "a file outside recordings/ was touched";
}

INSTANTIATE_TEST_SUITE_P(Places, NotedAtStart,
                         ::testing::Values(NotePlace{"NotesFolder", false}, NotePlace{"EarlierSingleNote", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop, and the program is told to end a few milliseconds later (the window closed, the session
// ended): the exit waits for that Stop's meeting instead of taking the library first.
TEST_F(LostRecordingTest, AStopJustBeforeTheEndIsStored) {
    constexpr int kRuns = 12;
    for (int run = 0; run < kRuns; ++run) {
        const auto gap = std::chrono::microseconds(run % 6 * 1000);
        SCOPED_TRACE("run " + std::to_string(run) + ", gap " + std::to_string(gap.count()) + " us");
        Harness harness(home.path(), real_recorder_env(), true);
        const std::string wav = start_recording(harness);
        ASSERT_FALSE(wav.empty());
        harness.send({{"id", 999}, {"cmd", "recorder_stop"}, {"args", json::object()}});
        std::this_thread::sleep_for(gap);
        EXPECT_EQ(harness.signal_and_wait(SIGTERM), 128 + SIGTERM) << harness.stderr_text();
        EXPECT_NE(meetings().find(wav + "|recorded\n"), std::string::npos) << meetings();
        EXPECT_TRUE(no_notes());
    }
}

// A recorder that stops answering (a sound server that hangs) is killed when the stop's limit
// at the end has passed, and what it wrote is stored all the same.
TEST_F(LostRecordingTest, ARecorderThatNeverAnswersTheStopAtTheEndIsKilledAndItsFileStored) {
    const auto script = home.path() / "hung-recorder";
    test::write_file(script, R"SH(#!/bin/sh
echo '{"event":"ready"}'
IFS= read -r line
path=$(printf '%s' "$line" | sed 's/.*"out_path":"\([^"]*\)".*/\1/')
printf 'RIFF\000\000\000\000WAVEfmt \020\000\000\000\001\000\001\000\200\076\000\000\000\175\000\000\002\000\020\000data\000\000\000\000' > "$path"
head -c 3201 /dev/zero >> "$path"
printf '{"event":"started","out_path":"%s","sources":["mic"]}\n' "$path"
IFS= read -r line
exec sleep 300
)SH");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    Harness harness(home.path(), {{"PALLORIN_RECORDER_BIN", script.string()}, {"PALLORIN_RECORDER_WAIT_MS", "1000"}});
    auto started = harness.call("recorder_start", {{"sources", json::array({"mic"})}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string wav = started["value"];
    const pid_t recorder = noted_recorder();
    EXPECT_EQ(harness.finish(), 0);
    EXPECT_FALSE(runs(recorder));
    const auto stored = stored_recordings();
    ASSERT_EQ(stored.size(), 1u) << meetings();
    EXPECT_EQ(stored[0], std::make_pair(wav, std::uint64_t{100}));
    expect_whole(wav, stored[0].second);
    EXPECT_TRUE(no_notes());
}

struct Together {
    const char* name;
    bool recorder_first;
    int gap_ms;
};

void PrintTo(const Together& together, std::ostream* os) { *os << together.name; }

class SessionSignalsBoth : public LostRecordingTest, public ::testing::WithParamInterface<Together> {};

// A desktop session that ends signals every process of the app, the recorder too, in any order:
// the recording is stored every time, and the program does not sit out the stop's whole limit.
TEST_P(SessionSignalsBoth, StoresTheRecordingAndEndsPromptly) {
    const Together& together = GetParam();
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        auto env = real_recorder_env();
        // A program that waited for an answer would sit here a minute: long enough to tell apart.
        env.emplace_back("PALLORIN_RECORDER_WAIT_MS", "60000");
        Harness harness(home.path(), env, true);
        const std::string wav = start_recording(harness);
        ASSERT_FALSE(wav.empty());
        const pid_t recorder = noted_recorder();
        const pid_t program = harness.pid();
        const auto gap = std::chrono::milliseconds(together.gap_ms);
        ::kill(together.recorder_first ? recorder : program, SIGTERM);
        std::this_thread::sleep_for(gap);
        ::kill(together.recorder_first ? program : recorder, SIGTERM);
        const bool ended = eventually(
            [&] {
                harness.read_available();
                return !runs(program);
            },
            40s);
        EXPECT_TRUE(ended) << "the program sat out the stop's limit";
        if (!ended) harness.kill_now();
        (void)harness.signal_and_wait(0);
        EXPECT_NE(meetings().find(wav + "|recorded\n"), std::string::npos) << meetings();
        EXPECT_TRUE(no_notes());
        EXPECT_FALSE(runs(recorder));
        for (const auto& [path, duration] : stored_recordings()) {
            if (path == wav) expect_whole(wav, duration);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SessionSignalsBoth,
    ::testing::Values(Together{"RecorderFirstAtOnce", true, 0}, Together{"RecorderFirst10ms", true, 10},
                      Together{"RecorderFirst50ms", true, 50}, Together{"RecorderFirst200ms", true, 200},
                      Together{"ProgramFirstAtOnce", false, 0}, Together{"ProgramFirst10ms", false, 10},
                      Together{"ProgramFirst50ms", false, 50}, Together{"ProgramFirst200ms", false, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin
