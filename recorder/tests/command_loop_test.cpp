// The command loop in-process, over a pipe, with sources the test scripts.

#include "command_loop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "common/testing/scoped_env.hpp"
#include "test_support.hpp"
#include "test_tone.hpp"

namespace pallorin {
namespace {

using namespace testing_support;

// Drives run_recorder_commands on its own thread: commands go in through a pipe, and events land
// in a file that the test reads back with level lines removed.
class CommandLoopTest : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        input_read_ = fds[0];
        input_write_ = fds[1];
        output_path_ = folder_ / "out.jsonl";
        output_fd_ = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(output_fd_, 0);
    }

    void TearDown() override {
        // Input closes before the join because the end of input is what lets the loop return, so
        // joining first would hang whenever a test leaves the loop running.
        close_input();
        if (loop_.joinable()) loop_.join();
        ::close(input_read_);
        ::close(output_fd_);
    }

    void run(SessionOptions session, std::chrono::milliseconds started_wait = std::chrono::seconds(120)) {
        options_.session = std::move(session);
        options_.started_wait = started_wait;
        loop_ = std::thread([this] {
            LineReader reader(input_read_);
            run_recorder_commands(reader, EventEmitter(output_fd_), options_);
        });
    }

    void send(const std::string& line) {
        const std::string data = line + "\n";
        ASSERT_EQ(::write(input_write_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    void close_input() {
        if (input_write_ >= 0) ::close(input_write_);
        // Marking the end as -1 lets a test close input itself and TearDown call this again
        // without closing twice.
        input_write_ = -1;
    }

    std::vector<std::string> lines() { return without_levels(read_lines(output_path_)); }

    // Waits until at least n lines (levels aside) were written, and answers them.
    std::vector<std::string> await(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return lines().size() >= n; })) << "only " << lines().size();
        return lines();
    }

    std::string rec_start(const fs::path& out, const std::string& sources = R"(["mic"])") {
        return R"({"cmd":"rec_start","sources":)" + sources + R"(,"out_path":")" + out.string() + R"("})";
    }

    std::string started(const fs::path& out, const std::string& sources = R"(["mic"])") {
        return R"({"event":"started","out_path":")" + out.string() + R"(","sources":)" + sources + "}";
    }

    TempFolder folder_;
    int input_read_ = -1;
    int input_write_ = -1;
    fs::path output_path_;
    int output_fd_ = -1;
    RecorderOptions options_;
    std::thread loop_;
};

OpenedSource silent_source(Source kind, std::vector<Chunk> chunks = {}) {
    // Room for 64 plus every prefilled chunk, so none of the try_send calls below can drop one;
    // the sender is local, so no chunk arrives after these.
    auto [sender, receiver] = new_chunk_channel(64 + chunks.size());
    for (auto& chunk : chunks) sender.try_send(std::move(chunk));
    OpenedSource source;
    source.receiver = std::move(receiver);
    source.kind = kind;
    source.rate = 16000;
    return source;
}

// The lost flag is set before the session sees the source, so source_lost follows started at once;
// even with no source left the recording waits for rec_stop, refuses a second rec_start without
// creating its file, and stops with a 44-byte, header-only file.
TEST_F(CommandLoopTest, ARecordingWhoseSourcesAreAllLostStaysUntilRecStop) {
    run(SessionOptions{[](Source kind) -> std::expected<OpenedSource, std::string> {
        OpenedSource source = silent_source(kind);
        source.lost->store(true);
        return source;
    }});
    const fs::path out = folder_ / "lost.wav";
    send(rec_start(out));
    auto got = await(3);
    EXPECT_EQ(got[0], R"({"event":"ready"})");
    EXPECT_EQ(got[1], started(out));
    EXPECT_EQ(got[2], R"({"event":"source_lost","source":"mic","message":"The audio device disconnected. Recording continues with the remaining source."})");
    send(rec_start(folder_ / "other.wav"));
    send(R"({"cmd":"rec_stop"})");
    send(R"({"cmd":"rec_stop"})");
    got = await(6);
    EXPECT_EQ(got[3], R"({"event":"error","message":"A recording is already in progress."})");
    EXPECT_EQ(got[4], R"({"event":"stopped","out_path":")" + out.string() +
                          R"(","duration_ms":0,"sample_rate":16000,"channels":1,"bytes":44})");
    EXPECT_EQ(got[5], R"({"event":"error","message":"Nothing is recording."})");
    EXPECT_FALSE(fs::exists(folder_ / "other.wav"));
}

TEST_F(CommandLoopTest, AFailureBeforeStartedIsTheOneAnswer) {
    run(SessionOptions{[](Source kind) -> std::expected<OpenedSource, std::string> {
        // Each source fails with its own text; the answer joins both with a space into one error,
        // and no started is sent.
        if (kind == Source::Mic) return std::unexpected(std::string("No microphone was found."));
        return std::unexpected(std::string("system_audio_permission"));
    }});
    send(rec_start(folder_ / "a.wav", R"(["mic","system"])"));
    send(R"({"cmd":"ping"})");
    const auto got = await(3);
    EXPECT_EQ(got[1], R"({"event":"error","message":"No microphone was found. system_audio_permission"})");
    EXPECT_EQ(got[2], R"({"event":"pong"})");
    close_input();
    loop_.join();
    // Three lines in all: ready, the one error and pong, with nothing else written for the failed
    // start.
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(CommandLoopTest, ASessionThatEndsAbnormallyBeforeReportingWritesNothing) {
    run(SessionOptions{[](Source) -> std::expected<OpenedSource, std::string> {
        // An opener that throws instead of answering: the loop writes no event for the recording,
        // and the following rec_stop finds nothing to stop.
        throw std::runtime_error("broken device layer");
    }});
    send(rec_start(folder_ / "a.wav"));
    send(R"({"cmd":"rec_stop"})");
    const auto got = await(2);
    EXPECT_EQ(got[1], R"({"event":"error","message":"Nothing is recording."})");
}

TEST_F(CommandLoopTest, AFailureAfterStartedIsWrittenAndAnsweredAgainAtRecStop) {
    // A file size limit makes the first flush of the write buffer fail.
    ASSERT_NE(std::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    // With SIGXFSZ ignored, a write past the 4096-byte limit fails with an error instead of ending
    // the process; the prefilled chunk of 16000 samples is more data than fits.
    rlimit limit{4096, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    run(SessionOptions{[](Source kind) -> std::expected<OpenedSource, std::string> {
        return silent_source(kind, {Chunk(16000, 0.5f)});
    }});
    const fs::path out = folder_ / "big.wav";
    send(rec_start(out));
    const std::string failure = R"j({"event":"error","message":"Couldn't write the recording: File too large (os error 27)"})j";
    auto got = await(3);
    EXPECT_EQ(got[1], started(out));
    // The failure is sent as soon as the write fails, while still recording, and rec_stop below
    // answers the same text again.
    EXPECT_EQ(got[2], failure);
    send(R"({"cmd":"rec_stop"})");
    got = await(4);
    EXPECT_EQ(got[3], failure);
    close_input();
    loop_.join();
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    // The header was brought up to date as far as the file goes.
    const WavFile wav = read_wav(out);
    // The file ends at the limit, and its header's data size counts every byte after the 44-byte
    // header: 4096 - 44 = 4052.
    EXPECT_EQ(wav.bytes.size(), 4096u);
    EXPECT_EQ(wav.data_size, 4096u - 44u);
}

TEST_F(CommandLoopTest, AStartedThatComesAfterTheDeadlineIsWrittenButNotKept) {
    run(SessionOptions{[](Source kind) -> std::expected<OpenedSource, std::string> {
            // Opening takes 300 ms against a 100 ms started wait, so started is written only after
            // the loop gave up on it; rec_stop is refused and the file keeps only its 44-byte
            // header.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return silent_source(kind);
        }},
        std::chrono::milliseconds(100));
    const fs::path out = folder_ / "late.wav";
    send(rec_start(out));
    send(R"({"cmd":"rec_stop"})");
    const auto got = await(3);
    EXPECT_EQ(got[1], started(out));
    EXPECT_EQ(got[2], R"({"event":"error","message":"Nothing is recording."})");
    EXPECT_EQ(fs::file_size(out), 44u);
}

TEST(TestToneSwitch, OnlyTheExactWordsSelectIt) {
    struct Case {
        const char* value;
        bool enabled;
    };
    // Only the exact strings 1, true and TRUE count; other letter case, surrounding spaces, other
    // words and the empty string all read as off.
    const Case cases[] = {{"1", true},     {"true", true},  {"TRUE", true},  {"True", false}, {"yes", false},
                          {" 1", false},   {"1 ", false},   {"0", false},    {"", false},     {"\xFF", false}};
    test_support::ScopedProcessEnv kept{"PALLORIN_TEST_TONE"};
    for (const auto& c : cases) {
        ASSERT_EQ(setenv("PALLORIN_TEST_TONE", c.value, 1), 0);
        EXPECT_EQ(test_tone_requested(), c.enabled) << c.value;
    }
    // With the variable unset getenv answers null, which env_flag_enabled treats as off.
    unsetenv("PALLORIN_TEST_TONE");
    EXPECT_FALSE(test_tone_requested());
}

}  // namespace
}  // namespace pallorin
