// Recordings that end without the Stop that the page sends: the recorder ends one by itself when
// its file can no longer be written, the program's exit stops one just before a Stop arrives, the
// recorder dies. Whatever ends it, the meeting is stored once, a Stop answers what became of it,
// and Record works again. Real harness, real recorder with its test tone; the recorder's file size
// limit is lowered while it records, so its next write fails as on a full disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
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
using test::kRealRecorder;
using test::kTenthOfASecond;
using test::LostRecordingTest;
using test::recorder_errors;
using test::runs;
using test::start_recording;

constexpr std::string_view kWriteFailed = "Couldn't write the recording: ";
// What the recorder answers a stop whose last write, as it finishes the file, fails.
constexpr std::string_view kFinishFailed = "Couldn't finish the WAV file: ";
constexpr const char* kNothingRecording = "Nothing is recording.";
constexpr std::uintmax_t kAudioBeforeFailure = 2 * kTenthOfASecond;

// A write past the file size limit fails with EFBIG instead of ending the writer, when SIGXFSZ is
// ignored; the harness, and through it the recorder, inherit the ignored signal.
class IgnoredFileSizeSignal {
public:
    IgnoredFileSizeSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &before_);
    }
    IgnoredFileSizeSignal(const IgnoredFileSizeSignal&) = delete;
    IgnoredFileSizeSignal& operator=(const IgnoredFileSizeSignal&) = delete;
    ~IgnoredFileSizeSignal() { ::sigaction(SIGXFSZ, &before_, nullptr); }

private:
    struct sigaction before_ {};
};

// The recorder that the harness started: its child running pallorin-recorder.
std::optional<pid_t> recorder_of(pid_t program) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return std::nullopt;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file("/proc/" + name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: the state, then the parent's id.
        const auto parent_at = stat.find(' ', close + 2);
        if (parent_at == std::string::npos || std::stol(stat.substr(parent_at + 1)) != program) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink("/proc/" + name + "/exe", ignored).filename() == "pallorin-recorder") {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// The soft limit only: the hard one stays, so the limit can be lifted again without privileges.
bool set_file_size_limit(pid_t recorder, rlim_t bytes) {
    rlimit limit{};
    if (::prlimit(recorder, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    return ::prlimit(recorder, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// From now on a write past `bytes` into any file of the recorder fails, as on a full disk.
bool limit_file_size(pid_t recorder, rlim_t bytes) { return set_file_size_limit(recorder, bytes); }

bool lift_file_size_limit(pid_t recorder) { return set_file_size_limit(recorder, RLIM_INFINITY); }

std::optional<std::string> write_failure(const Harness& harness) {
    for (const auto& error : recorder_errors(harness)) {
        if (error.starts_with(kWriteFailed)) return error;
    }
    return std::nullopt;
}

class RecordingEndTest : public LostRecordingTest {
protected:
    std::uint64_t stored_duration(const std::string& wav) const {
        const std::string duration = test::run_sqlite(
            data_dir() / "meetings.db", "SELECT duration_ms FROM meetings WHERE wav_path = " + test::sql_text(wav) + ";");
        return duration.empty() ? 0 : std::stoull(duration);
    }
};

struct AfterFailure {
    const char* name;
    // Whether a Stop is pressed once the page has heard of the failure.
    bool stop_first;
    // Whether Record is pressed next; otherwise the program ends.
    bool record_again;
};

void PrintTo(const AfterFailure& after, std::ostream* os) { *os << after.name; }

class RecorderEndsWithAnError : public RecordingEndTest, public ::testing::WithParamInterface<AfterFailure> {};

// The recorder cannot write its file any more: the page hears its own sentence, the meeting is
// already stored by then, whole, and Record works again with the same recorder, or the program
// ends as usual with nothing left to stop.
TEST_P(RecorderEndsWithAnError, StoresTheRecordingAndGoesOn) {
    ASSERT_TRUE(std::filesystem::exists(kRealRecorder)) << "build pallorin-recorder first";
    IgnoredFileSizeSignal ignored_signal;
    Harness harness(home.path(), real_recorder_env());
    const std::string wav = start_recording(harness, kAudioBeforeFailure);
    ASSERT_FALSE(wav.empty());
    const auto recorder = recorder_of(harness.pid());
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(limit_file_size(*recorder, std::filesystem::file_size(wav)));

    std::optional<std::string> failure;
    ASSERT_TRUE(eventually([&] {
        (void)harness.call("boot_plan");
        failure = write_failure(harness);
        return failure.has_value();
    })) << "the page was never told";
    EXPECT_EQ(meetings(), wav + "|recorded\n") << "the page heard of the end before the meeting was stored";
    expect_whole(wav, stored_duration(wav));
    ASSERT_TRUE(lift_file_size_limit(*recorder));

    if (GetParam().stop_first) {
        auto stopped = harness.call("recorder_stop");
        EXPECT_EQ(stopped["ok"], false) << stopped.dump();
        EXPECT_EQ(stopped["error"], *failure);
    }
    if (!GetParam().record_again) {
        EXPECT_EQ(harness.finish(), 0);
        EXPECT_EQ(meetings(), wav + "|recorded\n");
        EXPECT_FALSE(runs(*recorder));
        return;
    }
    // The recorder that failed takes the next recording, and its Stop stores it as usual.
    harness.events.clear();
    const std::string next = start_recording(harness, kAudioBeforeFailure);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(recorder_of(harness.pid()), recorder);
    EXPECT_EQ(recorder_errors(harness), std::vector<std::string>{}) << "the page heard the failure again";
    auto stopped = harness.call("recorder_stop");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(stopped["value"]["wavPath"], next);
    EXPECT_EQ(meetings(), wav + "|recorded\n" + next + "|recorded\n");
    EXPECT_EQ(harness.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Next, RecorderEndsWithAnError,
                         ::testing::Values(AfterFailure{"RecordAtOnce", false, true},
                                           AfterFailure{"StopThenRecord", true, true},
                                           AfterFailure{"EndTheProgram", false, false},
                                           AfterFailure{"StopThenEndTheProgram", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Stop pressed just as the recorder fails: whichever comes first, the Stop answers the
// recorder's sentence or the meeting, the recording is stored once, and Record works again.
TEST_F(RecordingEndTest, AStopInTheFailuresWayAnswersItAndRecordWorksAgain) {
    ASSERT_TRUE(std::filesystem::exists(kRealRecorder)) << "build pallorin-recorder first";
    IgnoredFileSizeSignal ignored_signal;
    constexpr int kRuns = 24;
    Harness harness(home.path(), real_recorder_env());
    std::string stored;
    int answered_by_error = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto gap = std::chrono::milliseconds(run % 8 * 25);
        SCOPED_TRACE("run " + std::to_string(run) + ", Stop " + std::to_string(gap.count()) + " ms after the limit");
        harness.events.clear();
        const std::string wav = start_recording(harness, kAudioBeforeFailure);
        ASSERT_FALSE(wav.empty());
        const auto recorder = recorder_of(harness.pid());
        ASSERT_TRUE(recorder);
        // Room for about a tenth of a second more: some Stops come before the failure.
        ASSERT_TRUE(limit_file_size(*recorder, std::filesystem::file_size(wav) + kTenthOfASecond));
        std::this_thread::sleep_for(gap);
        auto stopped = harness.call("recorder_stop");
        ASSERT_TRUE(lift_file_size_limit(*recorder));
        if (stopped["ok"] == true) {
            EXPECT_EQ(stopped["value"]["wavPath"], wav) << stopped.dump();
        } else {
            ++answered_by_error;
            const std::string error = stopped["error"];
            EXPECT_TRUE(error.starts_with(kWriteFailed) || error.starts_with(kFinishFailed)) << error;
        }
        stored += wav + "|recorded\n";
        EXPECT_TRUE(eventually([&] { return meetings() == stored; })) << meetings();
        expect_whole(wav, stored_duration(wav));
    }
    std::cout << answered_by_error << " of " << kRuns << " Stops met the failure\n";
    EXPECT_EQ(harness.finish(), 0);
    EXPECT_EQ(meetings(), stored);
}

// Stop, and the program is told to end a few milliseconds later: when the exit's own stop gets
// the recorder first, the Stop still answers the meeting that the exit stored, never that
// nothing records.
TEST_F(RecordingEndTest, AStopJustBeforeTheEndAnswersTheStoredMeeting) {
    ASSERT_TRUE(std::filesystem::exists(kRealRecorder)) << "build pallorin-recorder first";
    constexpr int kRuns = 40;
    int answered = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto gap = std::chrono::microseconds(run % 6 * 1000);
        SCOPED_TRACE("run " + std::to_string(run) + ", gap " + std::to_string(gap.count()) + " us");
        Harness harness(home.path(), real_recorder_env(), true);
        const std::string wav = start_recording(harness, kAudioBeforeFailure);
        ASSERT_FALSE(wav.empty());
        harness.send({{"id", 999}, {"cmd", "recorder_stop"}, {"args", json::object()}});
        std::this_thread::sleep_for(gap);
        ASSERT_EQ(::kill(harness.pid(), SIGTERM), 0);
        std::optional<nlohmann::ordered_json> answer;
        try {
            answer = harness.next_answer();
        } catch (const std::runtime_error&) {
            // The process ended before the Stop's answer was written: nobody reads it then.
        }
        EXPECT_EQ(harness.signal_and_wait(0), 128 + SIGTERM) << harness.stderr_text();
        EXPECT_NE(meetings().find(wav + "|recorded\n"), std::string::npos) << meetings();
        if (!answer) continue;
        ++answered;
        EXPECT_EQ((*answer)["id"], 999);
        EXPECT_EQ((*answer)["ok"], true) << answer->dump();
        EXPECT_EQ((*answer)["value"]["wavPath"], wav) << answer->dump();
        EXPECT_EQ((*answer)["value"]["status"], "recorded") << answer->dump();
    }
    std::cout << answered << " of " << kRuns << " Stops answered before the end\n";
}

struct StopCase {
    const char* name;
    // What happens before the Stops; answers the recording a Stop should name, or nothing.
    std::function<std::optional<std::string>(Harness&)> before;
};

void PrintTo(const StopCase& stop, std::ostream* os) { *os << stop.name; }

class StopAfter : public RecordingEndTest, public ::testing::WithParamInterface<StopCase> {};

// A Stop answers the meeting of a recording that ended without one since the last start; when
// nothing was recording, or a Stop already answered, it answers that nothing is recording.
TEST_P(StopAfter, AnswersTheRecordingOrThatNothingRecords) {
    ASSERT_TRUE(std::filesystem::exists(kRealRecorder)) << "build pallorin-recorder first";
    Harness harness(home.path(), real_recorder_env());
    const auto expected = GetParam().before(harness);
    if (::testing::Test::HasFatalFailure()) return;
    if (expected) {
        auto stopped = harness.call("recorder_stop");
        ASSERT_EQ(stopped["ok"], true) << stopped.dump();
        EXPECT_EQ(stopped["value"]["wavPath"], *expected);
        EXPECT_EQ(stopped["value"]["status"], "recorded");
    }
    auto again = harness.call("recorder_stop");
    EXPECT_EQ(again["ok"], false) << again.dump();
    EXPECT_EQ(again["error"], kNothingRecording);
    EXPECT_EQ(harness.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopAfter,
    ::testing::Values(
        StopCase{"NothingEverRecorded", [](Harness&) -> std::optional<std::string> { return std::nullopt; }},
        StopCase{"AStopThatStored",
                 [](Harness& harness) -> std::optional<std::string> {
                     EXPECT_FALSE(start_recording(harness, kAudioBeforeFailure).empty());
                     EXPECT_EQ(harness.call("recorder_stop")["ok"], true);
                     return std::nullopt;
                 }},
        StopCase{"ARecorderThatDied",
                 [](Harness& harness) -> std::optional<std::string> {
                     const std::string wav = start_recording(harness, kAudioBeforeFailure);
                     const auto recorder = recorder_of(harness.pid());
                     EXPECT_TRUE(recorder);
                     if (!recorder) return std::nullopt;
                     ::kill(*recorder, SIGKILL);
                     // The page has heard of the end: its meeting is stored.
                     EXPECT_TRUE(eventually([&] {
                         (void)harness.call("boot_plan");
                         return !recorder_errors(harness).empty();
                     }));
                     return wav;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin
