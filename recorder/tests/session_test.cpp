/*
 * Tests run_recording_session with scripted sources. Each test builds SessionOptions whose
 * open_source hands out prefilled chunk channels in the order the scripts were given. The session
 * runs on a worker thread and is either stopped through the shared StopFlag or left to end by
 * itself. Three results are checked: the returned RecordingSummary, the 16-bit WAV read back from
 * disk, and the JSON event lines the session's sink writes into the file opened in SetUp. Level
 * lines repeat during a recording, so tests filter them out or count them to know that a pass has
 * finished.
 */
#include "session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <future>
#include <limits>
#include <unistd.h>

#include "mixing.hpp"
#include "test_support.hpp"
#include "test_tone.hpp"

namespace pallorin {
namespace {

using namespace testing_support;

// A source whose audio the test writes: chunks waiting before the recording starts, a failure
// text instead of opening, or a lost flag set from the start.
struct ScriptedSource {
    Source kind = Source::Mic;
    // Rate reported by the opened source; the output file is always checked at 16 kHz, so other
    // rates must be resampled by the session.
    std::uint32_t rate = 16000;
    std::vector<Chunk> chunks;
    // When set, open_source returns this text as its error instead of a channel.
    std::optional<std::string> failure;
    // Marks the opened source as lost before the session reads it, with lost_text as its error
    // text.
    bool lost = false;
    std::string lost_text;
};

// A source that opens with all its chunks already queued, so the session finds them on its first
// pass.
ScriptedSource delivering(Source kind, std::uint32_t rate, std::vector<Chunk> chunks) {
    ScriptedSource script;
    script.kind = kind;
    script.rate = rate;
    script.chunks = std::move(chunks);
    return script;
}

// Only the kind and the failure text matter here; rate and chunks keep their defaults.
ScriptedSource failing(Source kind, std::string text) {
    ScriptedSource script;
    script.kind = kind;
    script.failure = std::move(text);
    return script;
}

// Built on delivering, so the chunks are queued even though the source is already lost when the
// session sees it.
ScriptedSource lost_from_start(Source kind, std::uint32_t rate, std::vector<Chunk> chunks, std::string text) {
    ScriptedSource script = delivering(kind, rate, std::move(chunks));
    script.lost = true;
    script.lost_text = std::move(text);
    return script;
}

class SessionTest : public testing::Test {
protected:
    // The event file is truncated, so each test reads only the lines its own session wrote.
    void SetUp() override {
        events_path_ = folder_ / "events.jsonl";
        events_fd_ = ::open(events_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(events_fd_, 0);
    }
    // events_fd_ stays -1 when open failed in SetUp, and the close is skipped then.
    void TearDown() override {
        senders_.clear();
        if (events_fd_ >= 0) ::close(events_fd_);
    }

    // Scripts are consumed front to back, one per open_source call, so their order must match the
    // order of the sources passed to start. The EXPECTs flag an extra call or a kind that does not
    // match.
    SessionOptions scripted(std::vector<ScriptedSource> scripts) {
        scripts_ = std::move(scripts);
        SessionOptions options;
        options.open_source = [this](Source kind) -> std::expected<OpenedSource, std::string> {
            ++opened_;
            EXPECT_FALSE(scripts_.empty());
            ScriptedSource script = std::move(scripts_.front());
            scripts_.erase(scripts_.begin());
            EXPECT_EQ(script.kind, kind);
            if (script.failure) return std::unexpected(*script.failure);
            // Capacity is at least 64 and eight above the scripted count, leaving room for every
            // queued chunk plus later sends: 16 chunks give 64, and 100 chunks give 108.
            auto [sender, receiver] = new_chunk_channel(std::max<std::size_t>(64, script.chunks.size() + 8));
            for (auto& chunk : script.chunks) EXPECT_TRUE(sender.try_send(std::move(chunk)));
            OpenedSource source;
            source.receiver = std::move(receiver);
            source.kind = kind;
            source.rate = script.rate;
            // The text is written and lost is set while the error mutex is held, so a reader that
            // sees lost under that mutex also sees the text.
            if (script.lost) {
                std::lock_guard lock(source.error->mutex);
                source.error->text = script.lost_text;
                source.lost->store(true);
            }
            // The sender is kept in the fixture, so tests can push audio later or check whether
            // the session dropped the receiver.
            senders_.push_back(std::move(sender));
            return source;
        };
        return options;
    }

    using Result = std::expected<RecordingSummary, std::string>;

    // Runs the session on its own thread, as the command loop does.
    std::future<Result> start(const std::vector<Source>& sources, const fs::path& out, const StopFlag& stop,
                              SessionOptions options) {
        ReplyChannel reply;
        // Each run gets its own sink writing to the fixture's event file.
        auto sink = std::make_shared<SessionSink>(EventEmitter(events_fd_), reply.sender());
        // The lambda copies sources, out, stop and sink and moves options in, so the async task
        // owns everything it uses after start returns.
        return std::async(std::launch::async, [=, options = std::move(options)] {
            return run_recording_session(sources, out.string(), stop, sink, options);
        });
    }

    Result run_until_level_then_stop(const std::vector<Source>& sources, const fs::path& out, SessionOptions options) {
        const StopFlag stop = new_stop_flag();
        auto running = start(sources, out, stop, std::move(options));
        // A level line is written at the end of a pass, so every chunk waiting at the start has
        // been taken and mixed by then.
        EXPECT_TRUE(eventually([&] { return level_count() > 0; }));
        stop->store(true);
        return running.get();
    }

    std::size_t level_count() {
        // One read: the file grows meanwhile, and two reads could count a line twice or not at all.
        const auto lines = read_lines(events_path_);
        // Level lines are counted as the total minus the lines that remain after filtering, both
        // taken from the same read.
        return lines.size() - without_levels(lines).size();
    }
    std::vector<std::string> events() { return without_levels(read_lines(events_path_)); }

    // Splits samples into chunks of at most chunk values, all equal to value: 2500 with chunk 1000
    // gives 1000, 1000 and 500. Zero samples give no chunks.
    static std::vector<Chunk> constant(std::size_t samples, float value, std::size_t chunk = 1000) {
        std::vector<Chunk> chunks;
        while (samples > 0) {
            const std::size_t n = std::min(chunk, samples);
            chunks.emplace_back(n, value);
            samples -= n;
        }
        return chunks;
    }

    TempFolder folder_;
    fs::path events_path_;
    int events_fd_ = -1;
    std::vector<ScriptedSource> scripts_;
    std::vector<ChunkSender> senders_;
    int opened_ = 0;
};

// Stop is set before the session begins, so no audio is taken. The missing rec/sub folders are
// still created, the file is only the 44-byte header, and started is the only event, with no level
// line.
TEST_F(SessionTest, StopBeforeAnyAudioLeavesAnEmptyFinishedFile) {
    const fs::path out = folder_ / "rec" / "sub" / "a.wav";
    const StopFlag stop = new_stop_flag();
    stop->store(true);
    auto result = start({Source::Mic}, out, stop, scripted({delivering(Source::Mic, 16000, constant(500, 0.5f))})).get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->duration_ms, 0u);
    EXPECT_EQ(result->bytes, 44u);
    EXPECT_EQ(result->channels, 1u);
    EXPECT_EQ(result->sample_rate, 16000u);
    EXPECT_EQ(result->out_path, out.string());
    const WavFile wav = read_wav(out);
    EXPECT_EQ(wav.bytes.size(), 44u);
    // The RIFF size excludes the first 8 bytes: 44 - 8 = 36.
    EXPECT_EQ(wav.riff_size, 36u);
    EXPECT_EQ(wav.data_size, 0u);
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"event":"started","out_path":")" + out.string() +
                                                   R"(","sources":["mic"]})"}));
}

// A source that never delivers still yields level lines, and every line after started reports zero
// rms and peak.
TEST_F(SessionTest, LevelsGoOutAlsoWhenNoFrameWasWritten) {
    const fs::path out = folder_ / "quiet.wav";
    const StopFlag stop = new_stop_flag();
    auto running = start({Source::Mic}, out, stop, scripted({delivering(Source::Mic, 16000, {})}));
    ASSERT_TRUE(eventually([&] { return level_count() >= 2; }));
    stop->store(true);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    const auto lines = read_lines(events_path_);
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], R"({"event":"level","rms":0.0,"peak":0.0})");
}

TEST_F(SessionTest, MicrophoneLeftAndSystemAudioRightFromTheirOwnRates) {
    const fs::path out = folder_ / "stereo.wav";
    auto options = scripted({delivering(Source::Mic, 16000, constant(16000, 0.5f)),
                             delivering(Source::System, 48000, constant(48000, -0.25f, 960))});
    // The microphone gives 16000 samples at 16 kHz and the system gives 48000 at 48 kHz, both one
    // second. That makes 16000 stereo frames, 16000 * 2 channels * 2 bytes = 64000 data bytes, and
    // 1000 ms.
    auto result = run_until_level_then_stop({Source::Mic, Source::System}, out, std::move(options));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->channels, 2u);
    EXPECT_EQ(result->duration_ms, 1000u);
    EXPECT_EQ(result->bytes, 44u + 64000u);
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 2);
    ASSERT_EQ(wav.frames(), 16000u);
    // A stride of 997 samples spreads the checks across the whole second.
    for (std::size_t i = 0; i < wav.frames(); i += 997) {
        EXPECT_EQ(wav.samples[2 * i], 16383) << i;       // 0.5 * 32767 cut toward zero
        EXPECT_EQ(wav.samples[2 * i + 1], -8191) << i;   // -0.25 * 32767
    }
    EXPECT_EQ(events().front(), R"({"event":"started","out_path":")" + out.string() + R"(","sources":["mic","system"]})");
}

TEST_F(SessionTest, SystemAudioAloneIsMonoFromEveryThirdSampleAt48Kilohertz) {
    const fs::path out = folder_ / "system.wav";
    // Chunks of 1000 do not divide by 3, so the resampler's place must carry across chunks.
    std::vector<float> input;
    // Values repeat every 4000 samples and run from -0.5 to just under 0.5, so nearby samples
    // differ and a wrong pick shows.
    for (std::size_t i = 0; i < 48000; ++i) input.push_back(static_cast<float>(i % 4000) / 4096.0f - 0.5f);
    std::vector<Chunk> chunks;
    for (std::size_t at = 0; at < input.size(); at += 1000) chunks.emplace_back(input.begin() + at, input.begin() + at + 1000);
    auto result = run_until_level_then_stop({Source::System}, out, scripted({delivering(Source::System, 48000, chunks)}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->channels, 1u);
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 1);
    ASSERT_EQ(wav.frames(), 16000u);
    // Output frame i must equal input sample 3*i: frame 334 comes from sample 1002, which sits in
    // the second chunk, so the resampler's offset must carry over the chunk edge.
    for (std::size_t i = 0; i < wav.frames(); ++i) ASSERT_EQ(wav.samples[i], sample_to_i16(input[3 * i])) << i;
}

TEST_F(SessionTest, TwoMicrophonesMixToTheirMeanInMono) {
    const fs::path out = folder_ / "mono.wav";
    // Two sources of the same kind each take their own script, in order.
    auto options = scripted({delivering(Source::Mic, 16000, constant(15999, 0.5f)), delivering(Source::Mic, 16000, constant(15999, 0.25f))});
    auto result = run_until_level_then_stop({Source::Mic, Source::Mic}, out, std::move(options));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->channels, 1u);
    EXPECT_EQ(result->duration_ms, 999u);  // 15999 frames
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 1);
    ASSERT_EQ(wav.frames(), 15999u);
    EXPECT_EQ(wav.samples.front(), 12287);  // 0.375 * 32767
    EXPECT_EQ(wav.samples.back(), 12287);
    EXPECT_EQ(events().front(), R"({"event":"started","out_path":")" + out.string() + R"(","sources":["mic","mic"]})");
}

TEST_F(SessionTest, NonFiniteSamplesAreWrittenAsSilence) {
    const fs::path out = folder_ / "nan.wav";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, +inf and -inf become 0, and the finite samples around them convert as usual.
    auto options = scripted({delivering(Source::Mic, 16000, {{0.5f, nan, inf, -inf, 0.5f, 0.25f}})});
    auto result = run_until_level_then_stop({Source::Mic}, out, std::move(options));
    ASSERT_TRUE(result) << result.error();
    const WavFile wav = read_wav(out);
    EXPECT_EQ(wav.samples, (std::vector<std::int16_t>{16383, 0, 0, 0, 16383, 8191}));
}

// A failed source is reported as a warning before started. The recording goes on in mono with the
// one source that opened, and started lists only that source.
TEST_F(SessionTest, AFailedSourceIsAWarningBeforeStarted) {
    const fs::path out = folder_ / "one.wav";
    auto options = scripted({failing(Source::Mic, "No microphone was found."),
                             delivering(Source::System, 48000, constant(4800, 0.1f))});
    auto result = run_until_level_then_stop({Source::Mic, Source::System}, out, std::move(options));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->channels, 1u);
    const auto lines = events();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"event":"warning","message":"No microphone was found."})");
    EXPECT_EQ(lines[1], R"({"event":"started","out_path":")" + out.string() + R"(","sources":["system"]})");
    expect_finished_header(read_wav(out), 1);
}

// When no source opens, the error joins the failure texts with a space. No event is written and no
// file is created.
TEST_F(SessionTest, EverySourceFailingJoinsTheTextsAndSendsNothing) {
    const fs::path out = folder_ / "none.wav";
    auto options = scripted({failing(Source::Mic, "No microphone was found."),
                             failing(Source::System, "system_audio_permission")});
    auto result = start({Source::Mic, Source::System}, out, new_stop_flag(), std::move(options)).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No microphone was found. system_audio_permission");
    EXPECT_TRUE(read_lines(events_path_).empty());
    EXPECT_FALSE(fs::exists(out));
}

// An existing file at the path is refused and left as it was (the 20 bytes of its text), and no
// event is written.
TEST_F(SessionTest, AnExistingFileIsRefusedBeforeAnythingIsReported) {
    const fs::path out = folder_ / "taken.wav";
    std::ofstream(out) << "an earlier recording";
    auto result = start({Source::Mic}, out, new_stop_flag(), scripted({delivering(Source::Mic, 16000, constant(100, 0.5f))})).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't create the WAV file: File exists (os error 17)");
    EXPECT_TRUE(read_lines(events_path_).empty());
    EXPECT_EQ(fs::file_size(out), 20u);
    // The source that opened was ended: its receiver is gone.
    ASSERT_EQ(senders_.size(), 1u);
    EXPECT_FALSE(senders_[0].try_send({0.0f}));
}

// A path part that is a plain file stops folder creation, so open_source is never called.
TEST_F(SessionTest, AFolderThatCannotBeMadeFailsBeforeAnySourceOpens) {
    std::ofstream(folder_ / "plain-file") << "x";
    const fs::path out = folder_ / "plain-file" / "sub" / "a.wav";
    auto result = start({Source::Mic}, out, new_stop_flag(), scripted({delivering(Source::Mic, 16000, {})})).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't create the recordings folder: Not a directory (os error 20)");
    EXPECT_EQ(opened_, 0);
    EXPECT_TRUE(read_lines(events_path_).empty());
}

TEST_F(SessionTest, APathThatNamesAFolderIsRefusedBeforeAnyFolderIsMade) {
    // Each tail makes the path name a folder. The session refuses it before creating "new" or
    // opening any source.
    for (const char* tail : {"/", "/.", "/.."}) {
        SCOPED_TRACE(tail);
        const std::string out = (folder_ / "new").string() + tail;
        opened_ = 0;
        auto result = start({Source::Mic}, out, new_stop_flag(), scripted({delivering(Source::Mic, 16000, {})})).get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Couldn't create the WAV file: Is a directory (os error 21)");
        EXPECT_EQ(opened_, 0);
        EXPECT_FALSE(fs::exists(folder_ / "new"));
        EXPECT_TRUE(read_lines(events_path_).empty());
    }
}

TEST_F(SessionTest, APathWithAZeroByteCannotBeCreated) {
    // The explicit length of 6 keeps the zero byte and the text after it inside the string, so
    // file creation fails with EINVAL.
    const std::string out = (folder_ / "a").string() + std::string("\0b.wav", 6);
    ReplyChannel reply;
    auto sink = std::make_shared<SessionSink>(EventEmitter(events_fd_), reply.sender());
    // This test runs the session directly on the test thread, because no stop is needed: it fails
    // before recording.
    auto result = run_recording_session({Source::Mic}, out, new_stop_flag(), sink,
                                        scripted({delivering(Source::Mic, 16000, {})}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't create the WAV file: Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(folder_ / "a"));
}

TEST_F(SessionTest, ALostSourceIsReportedAndItsChannelStaysSilent) {
    const fs::path out = folder_ / "lost.wav";
    auto options = scripted({delivering(Source::Mic, 16000, constant(3200, 0.5f)),
                             lost_from_start(Source::System, 48000, constant(9600, 0.5f), "")});
    auto result = run_until_level_then_stop({Source::Mic, Source::System}, out, std::move(options));
    ASSERT_TRUE(result) << result.error();
    const auto lines = events();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"event":"source_lost","source":"system","message":"The audio device disconnected. Recording continues with the remaining source."})");
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 2);  // stays stereo
    // The file stays stereo. The lost system channel is zero for all 3200 frames, while the
    // microphone keeps 0.5 as 16383.
    ASSERT_EQ(wav.frames(), 3200u);
    for (const auto s : wav.channel(1)) ASSERT_EQ(s, 0);
    for (const auto s : wav.channel(0)) ASSERT_EQ(s, 16383);
}

TEST_F(SessionTest, TheLastSourceLostEndsTheRecordingByItself) {
    const fs::path out = folder_ / "gone.wav";
    const std::string text = "The requested device is no longer available. For example, it has been unplugged.";
    // The only source is lost from the start, so the session ends without writing a frame: only
    // the header is written, and the events are started and source_lost.
    auto options = scripted({lost_from_start(Source::Mic, 16000, constant(1600, 0.5f), text)});
    // No stop is ever set: the recording must end on its own.
    auto result = start({Source::Mic}, out, new_stop_flag(), std::move(options)).get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bytes, 44u);
    EXPECT_EQ(read_lines(events_path_).size(), 2u);  // no level line
    // A non-empty lost text is followed by the fixed sentence about the remaining source.
    EXPECT_EQ(events()[1], R"({"event":"source_lost","source":"mic","message":")" + text +
                               R"( Recording continues with the remaining source."})");
    expect_finished_header(read_wav(out), 1);
}

TEST_F(SessionTest, ASourceThatStopsDeliveringIsDroppedByTheStallRule) {
    const fs::path out = folder_ / "stall.wav";
    // Both sources deliver 10000 frames at 16 kHz and are mixed side by side until the first level
    // line.
    auto options = scripted({delivering(Source::Mic, 16000, constant(10000, 0.5f)), delivering(Source::System, 16000, constant(10000, 0.25f))});
    const StopFlag stop = new_stop_flag();
    auto running = start({Source::Mic, Source::System}, out, stop, std::move(options));
    // After the first 10000 frames only the microphone delivers, one large chunk at once.
    ASSERT_TRUE(eventually([&] { return level_count() > 0; }));
    // Only the microphone then receives 20000 more frames in one chunk. The system's channel holds
    // 8191 through frame 9999 and 0 from frame 10000, and the session reports it as having stopped
    // delivering.
    ASSERT_TRUE(senders_[0].try_send(Chunk(20000, 0.5f)));
    ASSERT_TRUE(eventually([&] { return events().size() >= 2; }));
    stop->store(true);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(events()[1], R"({"event":"source_lost","source":"system","message":"That source stopped delivering audio. Recording continues with the remaining source."})");
    const WavFile wav = read_wav(out);
    EXPECT_EQ(wav.frames(), 30000u);
    EXPECT_EQ(wav.channel(1)[9999], 8191);
    EXPECT_EQ(wav.channel(1)[10000], 0);
    EXPECT_EQ(wav.channel(0)[29999], 16383);
}

TEST_F(SessionTest, ARecordingEndsByItselfBeforeTheFileIsFull) {
    const fs::path out = folder_ / "full.wav";
    auto options = scripted({delivering(Source::Mic, 16000, constant(16000, 0.5f))});
    options.max_data_bytes = 2001;  // room for 1000 mono frames, not 1001
    // No stop is ever set, so the cap alone ends the recording. 1000 frames at 16000 Hz is 62.5
    // ms, which is reported as 62.
    auto result = start({Source::Mic}, out, new_stop_flag(), std::move(options)).get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->duration_ms, 62u);  // 1000 frames
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 1);
    EXPECT_EQ(wav.data_size, 2000u);
}

TEST_F(SessionTest, TheTestToneIsA440And660HertzSineStartingAtZero) {
    const fs::path out = folder_ / "tone.wav";
    SessionOptions options;
    // Uses the real test tone sources instead of scripts.
    options.open_source = [](Source kind) -> std::expected<OpenedSource, std::string> { return open_test_tone(kind); };
    const StopFlag stop = new_stop_flag();
    auto running = start({Source::Mic, Source::System}, out, stop, options);
    ASSERT_TRUE(eventually([&] { return level_count() >= 10; }));  // about half a second
    stop->store(true);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    const WavFile wav = read_wav(out);
    expect_finished_header(wav, 2);
    // More than 1600 frames is over a tenth of a second, which gives frequency_of enough zero
    // crossings.
    ASSERT_GT(wav.frames(), 1600u);
    EXPECT_EQ(wav.samples[0], 0);
    EXPECT_EQ(wav.samples[1], 0);
    // The second sample of each channel, computed as the tone thread does.
    const auto expected_second = [](double frequency) {
        const float tone = static_cast<float>(std::sin(frequency / 16000.0 * 2.0 * 3.141592653589793)) * 0.2f;
        return static_cast<std::int16_t>(std::trunc(tone * 32767.0f));
    };
    // Sample 2 is the left value and sample 3 the right value of frame 1: sin(2π·f/16000)·0.2,
    // scaled and cut toward zero.
    EXPECT_EQ(wav.samples[2], expected_second(440.0));
    EXPECT_EQ(wav.samples[3], expected_second(660.0));
    EXPECT_NEAR(frequency_of(wav.channel(0), 16000.0), 440.0, 1.0);
    EXPECT_NEAR(frequency_of(wav.channel(1), 16000.0), 660.0, 1.0);
}

}  // namespace
}  // namespace pallorin
