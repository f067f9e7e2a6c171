// The capture layer in this process: the callbacks' conversions and failure reporting, the error
// texts of a failed loopback start, and real streams against a private PulseAudio daemon.

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/audio_device.hpp"
#include "capture/loopback.hpp"
#include "capture/microphone.hpp"
#include "pulse_fixture.hpp"

namespace pallorin {
namespace {

using testing::PulseDaemon;
using testing::PulseDaemonOptions;
using namespace std::chrono_literals;

// The upper bound for each wait on audio from the daemon.
constexpr auto kAudioWait = 15s;
// The tones play at 0.5. The server's resamplers may overshoot that a little; channels added
// rather than averaged would reach 1.0.
constexpr float kToneCeiling = 0.6f;

// Takes every chunk waiting in the channel.
std::vector<Chunk> drain(ChunkReceiver& receiver) {
    // try_recv is called until it reports something other than Got, so both an empty channel and a
    // closed one end the loop.
    std::vector<Chunk> chunks;
    Chunk chunk;
    while (receiver.try_recv(chunk) == ChunkReceive::Got) chunks.push_back(std::move(chunk));
    return chunks;
}

// The receiving side of one capture. The lost flag and the error slot are shared pointers handed
// to the callbacks, so the test reads what the callbacks write.
struct Source {
    ChunkReceiver receiver;
    LostFlag lost = std::make_shared<std::atomic<bool>>(false);
    SharedErrorSlot error = std::make_shared<ErrorSlot>();
};

// The default capacity of 64 is the limit the full-channel test counts against.
std::pair<CaptureCallbacks, Source> make_callbacks(std::uint16_t channels, std::size_t capacity = 64) {
    auto [sender, receiver] = new_chunk_channel(capacity);
    Source source{std::move(receiver)};
    return {CaptureCallbacks(std::move(sender), channels, source.lost, source.error), std::move(source)};
}

std::string error_text(const Source& source) {
    // The slot is read under its mutex, because the callbacks may write it from the audio thread.
    std::lock_guard lock(source.error->mutex);
    return source.error->text;
}

template <typename T> Chunk one_chunk(std::uint16_t channels, std::vector<T> samples) {
    auto [callbacks, source] = make_callbacks(channels);
    // One call to on_capture_data must send exactly one chunk, which the next line checks.
    callbacks.on_capture_data(std::span<const T>(samples));
    auto chunks = drain(source.receiver);
    EXPECT_EQ(chunks.size(), 1u);
    return chunks.empty() ? Chunk{} : chunks.front();
}

TEST(CaptureCallbacks, ConvertsAndAveragesEachFormat) {
    // Frames are averaged over the channels: (0.5 + -0.5) / 2 = 0 and (1.0 + 0.0) / 2 = 0.5.
    EXPECT_EQ(one_chunk<float>(2, {0.5f, -0.5f, 1.0f, 0.0f}), (Chunk{0.0f, 0.5f}));
    // A short last frame is divided by the full channel count.
    EXPECT_EQ(one_chunk<float>(2, {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}), (Chunk{0.2f, 0.6f, 0.45f}));
    // Signed 16-bit values are divided by 32768, so -32768 gives -1.0 and 32767 gives
    // 0.999969482421875.
    EXPECT_EQ(one_chunk<std::int16_t>(1, {-32768, 32767, 0}), (Chunk{-1.0f, 0.999969482421875f, 0.0f}));
    // Unsigned 16-bit values are shifted down by 32768 and then divided by 32768: 0 gives -1,
    // 32768 gives 0 and 65535 gives 32767/32768.
    EXPECT_EQ(one_chunk<std::uint16_t>(1, {0, 32768, 65535}), (Chunk{-1.0f, 0.0f, 32767.0f / 32768.0f}));
    // 32-bit values are divided by 2^31, so 1073741824 gives 0.5. The value 2147483647 rounds to
    // 1.0 in float.
    EXPECT_EQ(one_chunk<std::int32_t>(1, {-2147483647 - 1, 1073741824, 2147483647}), (Chunk{-1.0f, 0.5f, 1.0f}));
    // Doubles are narrowed to float without clamping, so -2.5 stays -2.5.
    EXPECT_EQ(one_chunk<double>(1, {0.1, -2.5}), (Chunk{0.1f, -2.5f}));
    // No channels counts as one.
    EXPECT_EQ(one_chunk<float>(0, {0.25f, -0.75f}), (Chunk{0.25f, -0.75f}));
    // An empty buffer still sends a chunk, an empty one.
    EXPECT_EQ(one_chunk<float>(2, {}), Chunk{});
}

TEST(CaptureCallbacks, FullChannelDropsChunksWithoutReportingAFailure) {
    auto [callbacks, source] = make_callbacks(1);
    const std::vector<float> buffer{0.5f};
    // 70 chunks are sent into a channel of 64. The last 6 are dropped.
    for (int i = 0; i < 70; ++i) callbacks.on_capture_data(std::span<const float>(buffer));
    EXPECT_EQ(drain(source.receiver).size(), 64u);
    callbacks.on_capture_data(std::span<const float>(buffer));
    // Once the channel is drained, there is room again for the next chunk.
    EXPECT_EQ(drain(source.receiver).size(), 1u);
    // Dropping chunks into a full channel sets neither the lost flag nor the error text.
    EXPECT_FALSE(source.lost->load());
    EXPECT_EQ(error_text(source), "");
}

TEST(CaptureCallbacks, FailureSetsTheFlagAndTheLatestText) {
    auto [callbacks, source] = make_callbacks(2);
    // A backend failure sets the lost flag and gets the backend-error prefix in front of its
    // description.
    callbacks.on_capture_error(CaptureError{false, "Connection terminated"});
    EXPECT_TRUE(source.lost->load());
    EXPECT_EQ(error_text(source), "A backend-specific error has occurred: Connection terminated");
    // A device-gone failure replaces the earlier text with the fixed unplugged text, so the latest
    // failure wins.
    callbacks.on_capture_error(CaptureError{true, ""});
    EXPECT_EQ(error_text(source), "The requested device is no longer available. For example, it has been unplugged.");
}

TEST(CaptureCallbacks, ReleasedSenderClosesTheChannel) {
    auto [callbacks, source] = make_callbacks(1);
    // After the sender is released the receiver reports Closed instead of Empty.
    callbacks.release_sender();
    Chunk chunk;
    EXPECT_EQ(source.receiver.try_recv(chunk), ChunkReceive::Closed);
}

// U8, I64 and U32 are refused by name. F64 and U16 are formats the callbacks convert, yet the
// stream fails with an unsupported-configuration error. In every case the function must release
// the sender and keep no copy of the flag or the slot.
TEST(BuildCaptureStream, RefusesFormatsItCannotRecordAndReleasesWhatItWasGiven) {
    struct Case {
        SampleFormat format;
        std::string want;
    };
    const Case cases[] = {
        {SampleFormat::U8, "This capture device uses an unsupported format (u8)."},
        {SampleFormat::I64, "This capture device uses an unsupported format (i64)."},
        {SampleFormat::U32, "This capture device uses an unsupported format (u32)."},
        // Named by the callbacks but not a format the sound server records in.
        {SampleFormat::F64,
         "Couldn't start the capture stream: The requested stream configuration is not supported by the device."},
        {SampleFormat::U16,
         "Couldn't start the capture stream: The requested stream configuration is not supported by the device."},
    };
    AudioDevice device{.id = "nowhere", .name = "Nowhere", .channels = 2, .sample_rate = 48000};
    for (const Case& c : cases) {
        auto [sender, receiver] = new_chunk_channel(64);
        auto lost = std::make_shared<std::atomic<bool>>(false);
        auto error = std::make_shared<ErrorSlot>();
        auto stream = build_capture_stream(device, {2, 48000, 960}, c.format, std::move(sender), lost, error);
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error(), c.want);
        Chunk chunk;
        EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Closed) << c.want;
        // A use count of 1 means only the test still holds the pointer.
        EXPECT_EQ(lost.use_count(), 1);
        EXPECT_EQ(error.use_count(), 1);
    }
}

// capture_error_code maps access and auth-key errors to system_audio_permission, and version or
// not-supported errors to system_audio_old_macos. An unknown code whose text contains one of the
// permission words, in any case, also maps to system_audio_permission. Any other text is passed
// through with each line break, including \v, \f, NEL, LS and PS, turned into one space, so "\r\n"
// gives two spaces. An empty text gets the fallback message.
TEST(LoopbackErrors, CodesAndOneLineTexts) {
    struct Case {
        int code;
        std::string description;
        std::string want;
    };
    const Case cases[] = {
        {PA_ERR_ACCESS, "Access denied", "system_audio_permission"},
        {PA_ERR_AUTHKEY, "Invalid authentication key", "system_audio_permission"},
        {PA_ERR_VERSION, "Incompatible protocol version", "system_audio_old_macos"},
        {PA_ERR_NOTSUPPORTED, "Not supported", "system_audio_old_macos"},
        {PA_ERR_UNKNOWN, "The user DECLINED it", "system_audio_permission"},
        {PA_ERR_UNKNOWN, "No Permission here", "system_audio_permission"},
        {PA_ERR_UNKNOWN, "not Authorized", "system_audio_permission"},
        {PA_ERR_UNKNOWN, "TCC refused", "system_audio_permission"},
        {PA_ERR_UNKNOWN, "Denied", "system_audio_permission"},
        {PA_ERR_CONNECTIONREFUSED, "Connection refused", "Connection refused"},
        {PA_ERR_UNKNOWN, "first\nsecond", "first second"},
        {PA_ERR_UNKNOWN, "first\r\nsecond", "first  second"},
        {PA_ERR_UNKNOWN, "a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f", "a b c d e f"},
        {PA_ERR_UNKNOWN, "", "Couldn't capture system audio."},
    };
    for (const Case& c : cases) EXPECT_EQ(capture_error_code(c.code, c.description), c.want) << c.description;
}

// write_error_buffer copies at most size - 1 bytes and adds a terminating zero: 8 bytes hold
// "system_" plus the zero. Size 1 writes only the zero. Size 0 and a null buffer write nothing.
TEST(LoopbackErrors, ErrorBufferIsBoundedAndZeroTerminated) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    write_error_buffer(buf, 1, "system_audio_permission");
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    write_error_buffer(buf, sizeof buf, "system_audio_permission");
    EXPECT_STREQ(buf, "system_");
    std::memset(buf, 'x', sizeof buf);
    write_error_buffer(buf, 0, "text");
    EXPECT_EQ(buf[0], 'x');
    write_error_buffer(nullptr, 8, "text");
}

TEST(Loopback, PumpWaitsAndStopOfNothingIsHarmless) {
    // With nothing to pump, both a short timeout and a negative one report kPumpTimedOut.
    EXPECT_EQ(pallorin_pump_main(0.01), kPumpTimedOut);
    EXPECT_EQ(pallorin_pump_main(-1.0), kPumpTimedOut);
    // Stopping a null handle must return without doing anything.
    pallorin_loopback_stop(nullptr);
}

// ---- against a private daemon ----

// Every test below runs once against PulseAudio and once against PipeWire's pulse server.
class OnServer : public ::testing::TestWithParam<testing::SoundServer> {
protected:
    // Only the server comes from the test parameter. All other options stay as the test passed
    // them.
    PulseDaemonOptions on(PulseDaemonOptions options = {}) const {
        options.server = GetParam();
        return options;
    }
};
using AudioDevicesOn = OnServer;
using MicrophoneOn = OnServer;
using LoopbackOn = OnServer;
using TogetherOn = OnServer;

TEST_P(AudioDevicesOn, DefaultInputAndTheListAsTheServerReportsThem) {
    PulseDaemon daemon(on());
    daemon.apply_to_this_process();

    // The default device comes from the server's default, not from a scan, so found_by_scanning is
    // false.
    const auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    EXPECT_EQ(mic->id, "mic");
    EXPECT_EQ(mic->name, "TestMic");
    EXPECT_FALSE(mic->found_by_scanning);
    EXPECT_TRUE(device_has_input(*mic));

    const auto devices = list_audio_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    std::map<std::string, bool> has_input;
    for (const AudioDevice& device : *devices) {
        EXPECT_TRUE(device.found_by_scanning);
        has_input[device.id] = device_has_input(device);
    }
    // Monitor sources are listed but do not count as inputs.
    EXPECT_EQ(has_input, (std::map<std::string, bool>{{"mic", true}, {"micsink.monitor", false}, {"speakers.monitor", false}}));

    const auto config = default_input_config(*mic);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->format, SampleFormat::F32);
    EXPECT_EQ(config->config.channels, mic->channels);
    EXPECT_EQ(config->config.sample_rate, mic->sample_rate);
    // The buffer is sample_rate / 50 frames, which is 20 ms; at 48000 Hz that is 960.
    EXPECT_EQ(config->config.buffer_frames, mic->sample_rate / 50);
}

TEST_P(AudioDevicesOn, MonitorAsDefaultSourceIsReportedAsSuch) {
    // When a monitor is the default source, it is reported as a monitor and not as an input.
    PulseDaemon daemon(on({.monitor_as_default_source = true}));
    daemon.apply_to_this_process();
    const auto device = default_input_device();
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->id, "speakers.monitor");
    EXPECT_TRUE(device->is_monitor);
    EXPECT_FALSE(device_has_input(*device));
}

TEST(AudioDevices, NoServerGivesNoDefaultAndAListError) {
    // An empty runtime folder and home, with PULSE_SERVER unset, leave the client without a server
    // to reach.
    testing::TempDir empty("pallorin-nopulse");
    test_support::ScopedProcessEnv env;
    env.set("XDG_RUNTIME_DIR", empty.path().string());
    env.set("HOME", empty.path().string());
    env.unset("PULSE_SERVER");
    EXPECT_FALSE(default_input_device().has_value());
    const auto devices = list_audio_devices();
    ASSERT_FALSE(devices.has_value());
    EXPECT_TRUE(devices.error().starts_with("A backend-specific error has occurred: ")) << devices.error();

    char err[512];
    EXPECT_EQ(pallorin_loopback_start([](void*, const float*, std::size_t) {}, nullptr, err, sizeof err), nullptr);
    // For a refused connection the loopback passes the server's description through instead of a
    // code.
    EXPECT_STREQ(err, "Connection refused");
}

TEST(AudioDevices, RefusedAccessIsAPermissionFailure) {
    // A daemon that refuses the client must show up as a permission failure in both the device
    // list and the loopback start.
    PulseDaemon daemon({.refuse_access = true});
    daemon.apply_to_this_process();
    EXPECT_FALSE(default_input_device().has_value());
    const auto devices = list_audio_devices();
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error(), "A backend-specific error has occurred: Access denied");

    char err[512];
    EXPECT_EQ(pallorin_loopback_start([](void*, const float*, std::size_t) {}, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "system_audio_permission");
}

// Filled on the loopback's callback thread and read by the test, so every field is guarded by
// mutex.
struct Levels {
    std::mutex mutex;
    std::size_t calls = 0;
    std::size_t frames = 0;
    std::size_t largest_call = 0;
    float peak = 0.0f;
};

// frames is taken as the number of mono samples at samples.
void on_pcm(void* ctx, const float* samples, std::size_t frames) {
    auto* levels = static_cast<Levels*>(ctx);
    std::lock_guard lock(levels->mutex);
    ++levels->calls;
    levels->frames += frames;
    levels->largest_call = std::max(levels->largest_call, frames);
    for (std::size_t i = 0; i < frames; ++i) levels->peak = std::max(levels->peak, std::fabs(samples[i]));
}

// Polls every 20 ms until the deadline. It then checks once more, so a condition met at the last
// moment still counts.
template <typename Predicate> bool eventually(Predicate done, std::chrono::milliseconds timeout = kAudioWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST_P(MicrophoneOn, RecordsTheToneAndReportsTheLostDevice) {
    PulseDaemon daemon(on());
    daemon.apply_to_this_process();
    const auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    const auto config = default_input_config(*mic);
    ASSERT_TRUE(config.has_value());

    auto [sender, receiver] = new_chunk_channel(64);
    Source source{std::move(receiver)};
    auto stream = build_capture_stream(*mic, config->config, config->format, std::move(sender), source.lost, source.error);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE(stream->start().has_value());
    // A 440 Hz tone is played for 30 s into the sink whose monitor feeds the test microphone.
    daemon.play(PulseDaemon::kMicSink, 440.0, 30.0);

    // The tone's amplitude is 0.5; the mono mix of the remapped stereo keeps it.
    float peak = 0.0f;
    std::size_t samples = 0;
    ASSERT_TRUE(eventually([&] {
        for (const Chunk& chunk : drain(source.receiver)) {
            samples += chunk.size();
            for (float x : chunk) peak = std::max(peak, std::fabs(x));
        }
        // The wait ends only once the tone is heard and more than half a second of samples has
        // arrived.
        return peak > 0.4f && samples > mic->sample_rate / 2;
    })) << "peak " << peak << " samples " << samples;
    // Staying under 0.6 shows that the stereo channels were averaged and not added.
    EXPECT_LT(peak, kToneCeiling);
    EXPECT_FALSE(source.lost->load());

    daemon.unload_microphone();
    // The flag and the text are polled apart, because the text may arrive after the flag is set.
    ASSERT_TRUE(eventually([&] { return source.lost->load(); }));
    EXPECT_TRUE(eventually([&] { return error_text(source) == std::string(kDeviceNotAvailable); }));

    // Releasing the stream releases the sender: the channel closes once drained.
    stream = std::unexpected(std::string());
    drain(source.receiver);
    Chunk chunk;
    EXPECT_EQ(source.receiver.try_recv(chunk), ChunkReceive::Closed);
}

TEST_P(MicrophoneOn, AServerThatDiesIsABackendFailure) {
    PulseDaemon daemon(on());
    daemon.apply_to_this_process();
    const auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    auto [sender, receiver] = new_chunk_channel(64);
    Source source{std::move(receiver)};
    auto stream = build_capture_stream(*mic, {mic->channels, mic->sample_rate, mic->sample_rate / 50}, SampleFormat::F32,
                                       std::move(sender), source.lost, source.error);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE(stream->start().has_value());

    // Killing the daemon outright makes the stream fail as a terminated connection, not as a lost
    // device.
    kill(daemon.pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return source.lost->load(); }));
    EXPECT_TRUE(eventually([&] { return !error_text(source).empty(); }));
    EXPECT_EQ(error_text(source), "A backend-specific error has occurred: Connection terminated");
}

TEST_P(MicrophoneOn, ASourceThatIsAlreadyGoneIsTheUnpluggedDevice) {
    PulseDaemon daemon(on());
    daemon.apply_to_this_process();
    // No source on the daemon has this id, so the build itself fails with the unplugged text.
    AudioDevice gone{.id = "no-such-source", .name = "Gone", .channels = 1, .sample_rate = 48000};
    auto [sender, receiver] = new_chunk_channel(64);
    auto stream = build_capture_stream(gone, {1, 48000, 960}, SampleFormat::F32, std::move(sender),
                                       std::make_shared<std::atomic<bool>>(false), std::make_shared<ErrorSlot>());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(),
              "Couldn't start the capture stream: The requested device is no longer available. For example, it has "
              "been unplugged.");
}

TEST_P(LoopbackOn, RecordsTheSpeakersUntilStopped) {
    PulseDaemon daemon(on());
    daemon.apply_to_this_process();
    Levels levels;
    char err[512];
    // err is filled with 'x', so the empty-string check below shows that a successful start clears
    // the buffer.
    std::memset(err, 'x', sizeof err);
    void* loopback = pallorin_loopback_start(on_pcm, &levels, err, sizeof err);
    ASSERT_NE(loopback, nullptr) << err;
    EXPECT_STREQ(err, "");
    daemon.play(PulseDaemon::kSpeakers, 660.0, 30.0);

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(levels.mutex);
        return levels.peak > 0.4f && levels.frames > 24000;
    }));
    // After stop returns, no further callback may arrive. The 200 ms wait below checks that the
    // call count does not change.
    pallorin_loopback_stop(loopback);
    std::size_t calls_at_stop;
    {
        std::lock_guard lock(levels.mutex);
        calls_at_stop = levels.calls;
        EXPECT_LT(levels.peak, kToneCeiling);
        EXPECT_GE(levels.largest_call, 1u);
        // Each callback must deliver at least one frame and no more than 48000.
        EXPECT_LE(levels.largest_call, 48000u);
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(levels.mutex);
    EXPECT_EQ(levels.calls, calls_at_stop);
}

TEST_P(LoopbackOn, NoSinkMeansNothingToRecord) {
    // With neither speakers nor microphone loaded there is no sink to monitor, and the start fails
    // with system_audio_no_display.
    PulseDaemon daemon(on({.speakers = false, .microphone = false}));
    daemon.apply_to_this_process();
    char err[512];
    EXPECT_EQ(pallorin_loopback_start(on_pcm, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "system_audio_no_display");
    // A buffer of length 1 gets only the terminating zero; none at all is left alone.
    char one = 'x';
    EXPECT_EQ(pallorin_loopback_start(on_pcm, nullptr, &one, 1), nullptr);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(pallorin_loopback_start(on_pcm, nullptr, nullptr, 0), nullptr);
}

// Samples the microphone stream delivered since the last look.
std::size_t drained_samples(ChunkReceiver& receiver) {
    std::size_t samples = 0;
    for (const Chunk& chunk : drain(receiver)) samples += chunk.size();
    return samples;
}

std::size_t loopback_frames(Levels& levels) {
    // Frames are read under the mutex, because the callback thread writes them.
    std::lock_guard lock(levels.mutex);
    return levels.frames;
}

// A recording's microphone and speakers share the connection to the server; either one ends
// without ending the other, whichever goes first.
TEST_P(TogetherOn, MicrophoneAndSpeakersEachOutliveTheOther) {
    PulseDaemon daemon(on());
    daemon.apply_to_this_process();
    daemon.play(PulseDaemon::kMicSink, 440.0, 60.0);
    daemon.play(PulseDaemon::kSpeakers, 660.0, 60.0);
    const auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    const auto config = default_input_config(*mic);
    ASSERT_TRUE(config.has_value());
    // Half a second, counted in mono samples at the microphone's rate.
    const std::size_t half_second = mic->sample_rate / 2;

    // Both orders run against one daemon; a new stream and loopback are made for each order.
    for (const bool speakers_first : {true, false}) {
        SCOPED_TRACE(speakers_first ? "speakers end first" : "microphone ends first");
        auto [sender, receiver] = new_chunk_channel(64);
        Source source{std::move(receiver)};
        auto stream = build_capture_stream(*mic, config->config, config->format, std::move(sender), source.lost,
                                           source.error);
        ASSERT_TRUE(stream.has_value()) << stream.error();
        ASSERT_TRUE(stream->start().has_value());
        Levels levels;
        char err[512];
        void* loopback = pallorin_loopback_start(on_pcm, &levels, err, sizeof err);
        ASSERT_NE(loopback, nullptr) << err;

        std::size_t mic_samples = 0;
        ASSERT_TRUE(eventually([&] {
            mic_samples += drained_samples(source.receiver);
            return mic_samples > half_second && loopback_frames(levels) > 24000;
        }));
        if (speakers_first) {
            // The loopback stops first. Chunks already queued are discarded, so the count below
            // covers only audio that arrived after the stop.
            pallorin_loopback_stop(loopback);
            drain(source.receiver);
            mic_samples = 0;
            EXPECT_TRUE(eventually([&] { return (mic_samples += drained_samples(source.receiver)) > half_second; }));
            // The microphone must go on delivering samples without being marked lost.
            EXPECT_FALSE(source.lost->load());
            stream = std::unexpected(std::string());
        } else {
            // The microphone stream is destroyed first. The loopback must then gain another 24000
            // frames before it is stopped.
            stream = std::unexpected(std::string());
            const std::size_t frames_then = loopback_frames(levels);
            EXPECT_TRUE(eventually([&] { return loopback_frames(levels) > frames_then + 24000; }));
            pallorin_loopback_stop(loopback);
        }
    }
}

// Names each instance after its sound server.
std::string server_param_name(const ::testing::TestParamInfo<testing::SoundServer>& info) {
    return testing::server_name(info.param);
}

// Every parameterised suite below runs once for each of these two servers.
const auto kServers = ::testing::Values(testing::SoundServer::PulseAudio, testing::SoundServer::PipeWire);
INSTANTIATE_TEST_SUITE_P(Servers, AudioDevicesOn, kServers, server_param_name);
INSTANTIATE_TEST_SUITE_P(Servers, MicrophoneOn, kServers, server_param_name);
INSTANTIATE_TEST_SUITE_P(Servers, LoopbackOn, kServers, server_param_name);
INSTANTIATE_TEST_SUITE_P(Servers, TogetherOn, kServers, server_param_name);

}  // namespace
}  // namespace pallorin
