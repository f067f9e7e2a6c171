// The real pallorin-recorder over its pipes, recording from a private PulseAudio daemon: the
// microphone and the speakers land in their own channels, a lost microphone is reported and the
// recording goes on, and each way the sound server can fail gives its text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "pulse_fixture.hpp"
#include "recorder_process.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using testing::EnvOverrides;
using testing::PulseDaemon;
using testing::PulseDaemonOptions;
using testing::RecorderProcess;
using testing::SoundServer;
using namespace std::chrono_literals;

// Frequencies in hertz. A tone crosses zero twice per cycle, so the microphone channel should show
// about 880 crossings per second and the speakers' channel about 1320.
constexpr double kMicTone = 440.0;
constexpr double kSpeakerTone = 660.0;
// Sixty seconds is longer than any recording below, so neither tone ends while the recorder is
// still listening.
constexpr double kToneSeconds = 60.0;
// The tones play at 0.5. The server's resamplers may overshoot that a little; channels added
// rather than averaged would reach 1.0.
constexpr float kToneCeiling = 0.6f;
// Compared verbatim with the message of the source_lost event, so any change to the recorder's
// wording must be made here as well.
constexpr std::string_view kUnplugged =
    "The requested device is no longer available. For example, it has been unplugged. Recording continues with the "
    "remaining source.";

// Fields read from fixed offsets of a 44-byte WAV header. samples holds the 16-bit samples
// interleaved, one per channel in each frame.
struct Wav {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t riff_size = 0;
    std::uint32_t data_size = 0;
    std::vector<std::int16_t> samples;

    // Takes every channels-th sample starting at index c and scales it by 1/32767, so full scale
    // is about ±1. For example, with two channels, c = 1 takes samples 1, 3, 5 and so on. Callers
    // check channels before using it.
    std::vector<float> channel(int c) const {
        std::vector<float> out;
        for (std::size_t i = static_cast<std::size_t>(c); i < samples.size(); i += channels) out.push_back(samples[i] / 32767.0f);
        return out;
    }
};

// Copies bytes with memcpy instead of casting the pointer, so unaligned offsets such as 22 are
// fine. The caller keeps at + sizeof(T) within the string.
template <typename T> T read_le(const std::string& bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Reads the whole file and assumes the canonical layout: RIFF size at 4, channel count at 22, rate
// at 24, data size at 40, samples from 44. A missing file or one under 44 bytes gives an all-zero
// Wav, which then fails the callers' channel checks. data_size is kept apart from samples so the
// tests can compare the header with what is really on disk.
Wav read_wav(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Wav wav;
    if (bytes.size() < 44) return wav;
    wav.riff_size = read_le<std::uint32_t>(bytes, 4);
    wav.channels = read_le<std::uint16_t>(bytes, 22);
    wav.rate = read_le<std::uint32_t>(bytes, 24);
    wav.data_size = read_le<std::uint32_t>(bytes, 40);
    // Every byte after the header counts, and an odd trailing byte is dropped. For example, a
    // 64,044-byte file gives 32,000 samples, which is 16,000 stereo frames or one second at 16
    // kHz.
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

// The middle of a recording, past the moments where one source may still be silent.
std::vector<float> middle(const std::vector<float>& samples, std::size_t margin) {
    // Trims margin samples from each end. A channel too short for that gives an empty vector,
    // whose peak and crossing rate are both 0, so the tests' lower bounds fail.
    if (samples.size() <= 2 * margin) return {};
    return {samples.begin() + static_cast<std::ptrdiff_t>(margin), samples.end() - static_cast<std::ptrdiff_t>(margin)};
}

// Largest absolute sample, or 0 for an empty vector.
float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float x : samples) p = std::max(p, std::fabs(x));
    return p;
}

// Zero crossings per second, counted with a little hysteresis; twice the tone's frequency.
double crossings_per_second(const std::vector<float>& samples, std::uint32_t rate) {
    // Samples within ±0.05 of zero are skipped, so noise around silence adds no crossings. sign
    // remembers the last clear side, and only a change between clear sides counts.
    int sign = 0;
    int crossings = 0;
    for (float x : samples) {
        const int s = x > 0.05f ? 1 : (x < -0.05f ? -1 : 0);
        if (s == 0) continue;
        if (sign != 0 && s != sign) ++crossings;
        sign = s;
    }
    // Scales the count to one second. For example, 880 crossings over 16,000 samples at 16 kHz
    // give 880 per second, which matches a 440 Hz tone.
    return samples.empty() ? 0.0 : crossings * static_cast<double>(rate) / static_cast<double>(samples.size());
}

// Built as a JSON object. Callers send dump(), whose compact form has no line breaks, so the
// command stays on one line.
json rec_start(const std::vector<std::string>& sources, const std::filesystem::path& out) {
    return json{{"cmd", "rec_start"}, {"sources", sources}, {"out_path", out.string()}};
}

// A recorder that reaches only the given daemon, with the test tone off.
EnvOverrides recorder_env(const EnvOverrides& pulse) {
    EnvOverrides env = pulse;
    env["PALLORIN_TEST_TONE"] = "";
    env["PALLORIN_TEST_TONE_FAST"] = "";
    return env;
}

class RecorderCaptureBase : public ::testing::Test {
protected:
    // The first line must be the ready event. If it never comes, the child's standard error is
    // printed, since a recorder that fails to start usually says why there.
    void start_recorder(const EnvOverrides& pulse) {
        recorder_.emplace(recorder_env(pulse));
        auto ready = recorder_->next_event();
        ASSERT_TRUE(ready.has_value()) << recorder_->stderr_text();
        ASSERT_EQ((*ready)["event"], "ready");
    }

    // Level events are skipped while waiting. When nothing arrives, a null json is returned, so
    // callers can still index the result and only the assertions fail.
    json expect_event(std::string_view kind) {
        auto event = recorder_->next_non_level();
        EXPECT_TRUE(event.has_value()) << "no " << kind << " event; so far:\n" << recorder_->transcript();
        if (!event) return json();
        EXPECT_EQ((*event)["event"], kind) << event->dump();
        return *event;
    }

    // Sends rec_stop and waits for the stopped event that answers it.
    json stop() {
        recorder_->send(R"({"cmd":"rec_stop"})");
        return expect_event("stopped");
    }

    // Each test gets its own folder for the WAV files it writes.
    testing::TempDir out_dir_{"pallorin-recordings"};
    // Optional, so the process can be started only once the daemon is up and its client
    // environment is known.
    std::optional<RecorderProcess> recorder_;
};

// Every recording below runs once against PulseAudio and once against PipeWire's pulse server.
class RecorderCapture : public RecorderCaptureBase, public ::testing::WithParamInterface<SoundServer> {
protected:
    // Copies the options and sets the server from the test parameter. Each test chooses its own
    // daemon settings, and every instantiation runs them on its own server.
    PulseDaemonOptions on(PulseDaemonOptions options = {}) const {
        options.server = GetParam();
        return options;
    }
};

// Both tones start before the recorder does, so both sources carry sound from the first frame.
TEST_P(RecorderCapture, MicrophoneLeftAndSpeakersRightAtTheirOwnTones) {
    PulseDaemon daemon(on());
    daemon.play(PulseDaemon::kMicSink, kMicTone, kToneSeconds);
    daemon.play(PulseDaemon::kSpeakers, kSpeakerTone, kToneSeconds);
    start_recorder(daemon.client_env());

    const auto out = out_dir_.path() / "both.wav";
    recorder_->send(rec_start({"mic", "system"}, out).dump());
    const json started = expect_event("started");
    // The started event repeats the out_path and the sources exactly as they were requested.
    EXPECT_EQ(started, (json{{"event", "started"}, {"out_path", out.string()}, {"sources", {"mic", "system"}}}));
    // At least 20 level events come within three seconds, and no other kind of event comes between
    // them.
    EXPECT_GE(recorder_->count_levels(3s), 20);
    EXPECT_TRUE(recorder_->passed_over().empty()) << recorder_->transcript();

    const json stopped = stop();
    EXPECT_EQ(stopped["channels"], 2);
    EXPECT_EQ(stopped["sample_rate"], 16000);
    // About three seconds of levels were read first, so the recording lasts at least 2.5 s.
    EXPECT_GE(stopped["duration_ms"].get<std::uint64_t>(), 2500u);
    // The byte count in the summary matches the file's size on disk.
    EXPECT_EQ(stopped["bytes"].get<std::uintmax_t>(), std::filesystem::file_size(out));

    const Wav wav = read_wav(out);
    ASSERT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 16000u);
    // After stop, the header's data size counts exactly the bytes that follow the header.
    EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
    // 8000 samples are half a second at 16 kHz, trimmed from each end of each channel.
    const auto mic = middle(wav.channel(0), 8000);
    const auto system = middle(wav.channel(1), 8000);
    // Peaks between 0.4 and kToneCeiling show each tone sits in its own channel at its own level,
    // without being summed.
    EXPECT_GT(peak(mic), 0.4f);
    EXPECT_LT(peak(mic), kToneCeiling);
    EXPECT_GT(peak(system), 0.4f);
    EXPECT_LT(peak(system), kToneCeiling);
    // The tolerance is 5 percent: 880 ± 44 crossings per second for the microphone and 1320 ± 66
    // for the speakers.
    EXPECT_NEAR(crossings_per_second(mic, 16000), 2 * kMicTone, 0.05 * 2 * kMicTone);
    EXPECT_NEAR(crossings_per_second(system, 16000), 2 * kSpeakerTone, 0.05 * 2 * kSpeakerTone);
}

TEST_P(RecorderCapture, LostMicrophoneIsReportedAndTheSpeakersGoOn) {
    PulseDaemon daemon(on());
    daemon.play(PulseDaemon::kMicSink, kMicTone, kToneSeconds);
    daemon.play(PulseDaemon::kSpeakers, kSpeakerTone, kToneSeconds);
    start_recorder(daemon.client_env());

    const auto out = out_dir_.path() / "lost.wav";
    recorder_->send(rec_start({"mic", "system"}, out).dump());
    expect_event("started");
    // The recording is running with both sources before the microphone goes away.
    EXPECT_GE(recorder_->count_levels(1500ms), 10);

    // Removing the microphone mid-recording should give one source_lost event that names the mic.
    daemon.unload_microphone();
    const json lost = expect_event("source_lost");
    EXPECT_EQ(lost, (json{{"event", "source_lost"}, {"source", "mic"}, {"message", kUnplugged}}));
    // Level events keep coming after the loss, so the recording goes on with the speakers.
    EXPECT_GE(recorder_->count_levels(2s), 10);

    const json stopped = stop();
    // The summary and the file both stay stereo after the loss.
    EXPECT_EQ(stopped["channels"], 2);
    const Wav wav = read_wav(out);
    ASSERT_EQ(wav.channels, 2);
    // The lost microphone's channel is silent to the end; the speakers' still carries the tone.
    const auto mic = wav.channel(0);
    const auto system = wav.channel(1);
    // The check needs at least one second of samples to take a one-second tail.
    ASSERT_GT(mic.size(), 16000u);
    // The last 16,000 samples are the final second. A peak of exactly zero means the lost channel
    // was filled with silence.
    const std::vector<float> mic_tail(mic.end() - 16000, mic.end());
    // Runs from one second before the end to a tenth of a second, 1600 samples, before it.
    const std::vector<float> system_tail(system.end() - 16000, system.end() - 1600);
    EXPECT_EQ(peak(mic_tail), 0.0f);
    EXPECT_GT(peak(system_tail), 0.4f);
}

// With the only source gone, level events stop. The recording still waits for rec_stop, and the
// file keeps what was captured before the loss.
TEST_P(RecorderCapture, LosingTheOnlyMicrophoneEndsTheRecordingUntilStop) {
    PulseDaemon daemon(on());
    daemon.play(PulseDaemon::kMicSink, kMicTone, kToneSeconds);
    start_recorder(daemon.client_env());

    const auto out = out_dir_.path() / "alone.wav";
    recorder_->send(rec_start({"mic"}, out).dump());
    expect_event("started");
    EXPECT_GE(recorder_->count_levels(1s), 5);
    daemon.unload_microphone();
    const json lost = expect_event("source_lost");
    EXPECT_EQ(lost["message"], kUnplugged);
    // No level event at all within a second after the loss.
    EXPECT_EQ(recorder_->count_levels(1s), 0);
    EXPECT_TRUE(recorder_->passed_over().empty()) << recorder_->transcript();

    const json stopped = stop();
    EXPECT_EQ(stopped["channels"], 1);
    const Wav wav = read_wav(out);
    EXPECT_EQ(wav.channels, 1);
    // The whole channel is searched, because the tone exists only in the part recorded before the
    // loss.
    EXPECT_GT(peak(wav.channel(0)), 0.4f);
}

// With the daemon's default source set to a monitor, the recorder has to look through the sources
// to find the microphone.
TEST_P(RecorderCapture, MicrophoneFoundByScanningWhenTheDefaultSourceIsAMonitor) {
    PulseDaemon daemon(on({.monitor_as_default_source = true}));
    daemon.play(PulseDaemon::kMicSink, kMicTone, kToneSeconds);
    start_recorder(daemon.client_env());

    const auto out = out_dir_.path() / "scanned.wav";
    recorder_->send(rec_start({"mic"}, out).dump());
    expect_event("started");
    // The count is not checked. The call only lets about two seconds of recording pass, and any
    // other events go into passed_over.
    recorder_->count_levels(2s);
    stop();
    const Wav wav = read_wav(out);
    ASSERT_EQ(wav.channels, 1);
    // 4000 samples are a quarter second at 16 kHz.
    const auto mic = middle(wav.channel(0), 4000);
    EXPECT_GT(peak(mic), 0.4f);
    EXPECT_NEAR(crossings_per_second(mic, 16000), 2 * kMicTone, 0.05 * 2 * kMicTone);
}

// Both sources are asked for, but only speakers exist. A warning comes first, then a started event
// listing just the system source, and the file is mono.
TEST_P(RecorderCapture, SpeakersAloneWhenThereIsNoMicrophone) {
    PulseDaemon daemon(on({.microphone = false}));
    daemon.play(PulseDaemon::kSpeakers, kSpeakerTone, kToneSeconds);
    start_recorder(daemon.client_env());

    const auto out = out_dir_.path() / "system.wav";
    recorder_->send(rec_start({"mic", "system"}, out).dump());
    const json warning = expect_event("warning");
    EXPECT_EQ(warning["message"], "No microphone was found.");
    const json started = expect_event("started");
    EXPECT_EQ(started["sources"], json({"system"}));
    recorder_->count_levels(1500ms);
    const json stopped = stop();
    EXPECT_EQ(stopped["channels"], 1);
    // In this mono file, channel 0 holds the speakers.
    EXPECT_GT(peak(middle(read_wav(out).channel(0), 4000)), 0.4f);
}

// One way rec_start can fail. name labels the test, sources is the request, and want is the exact
// error message expected.
struct FailureCase {
    const char* name;
    std::optional<PulseDaemonOptions> daemon;  // none: no sound server at all
    std::vector<std::string> sources;
    std::string want;
};

// gtest prints parameters through PrintTo, so failure reports show the case name instead of the
// struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RecorderCaptureFailure : public RecorderCaptureBase,
                               public ::testing::WithParamInterface<std::tuple<FailureCase, SoundServer>> {};

// Every case ends with one error event, no output file and a clean exit of zero once input closes.
TEST_P(RecorderCaptureFailure, AnswersRecStartWithTheServersReason) {
    FailureCase c = std::get<0>(GetParam());
    const SoundServer server = std::get<1>(GetParam());
    if (c.daemon) {
        // Cases that need a server to refuse clients are skipped on servers that accept every
        // client.
        if (c.daemon->refuse_access && !PulseDaemon::refuses_access(server)) {
            GTEST_SKIP() << testing::server_name(server) << " accepts every client";
        }
        // c is a copy, so the server can be set for this run without changing the shared case
        // list.
        c.daemon->server = server;
    } else if (server != SoundServer::PulseAudio) {
        GTEST_SKIP() << "without a server there is nothing to tell the two apart";
    }
    std::optional<PulseDaemon> daemon;
    testing::TempDir nowhere("pallorin-nopulse");
    // Runtime dir and HOME point to an empty folder, and PULSE_SERVER is empty, so the recorder
    // finds no server. This is replaced by the daemon's environment when the case has one.
    EnvOverrides pulse{{"XDG_RUNTIME_DIR", nowhere.path().string()}, {"HOME", nowhere.path().string()},
                       {"PULSE_SERVER", ""}};
    if (c.daemon) {
        // The daemon lives in the test's own scope, so it outlasts the recorder's request.
        daemon.emplace(*c.daemon);
        pulse = daemon->client_env();
    }
    start_recorder(pulse);
    recorder_->send(rec_start(c.sources, out_dir_.path() / "never.wav").dump());
    const json error = expect_event("error");
    EXPECT_EQ(error["message"], c.want);
    EXPECT_FALSE(std::filesystem::exists(out_dir_.path() / "never.wav"));
    // wait_exit closes the recorder's input first; after the error, that should make it exit with
    // status 0.
    EXPECT_EQ(recorder_->wait_exit(), 0);
}

// Both suites run against the same two servers.
const auto kServers = ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire);

INSTANTIATE_TEST_SUITE_P(Servers, RecorderCapture, kServers,
                         [](const ::testing::TestParamInfo<SoundServer>& info) {
                             return std::string(testing::server_name(info.param));
                         });

// Combine makes four cases times two servers, eight in all. NoServer under PipeWire is skipped at
// run time, and AccessRefused is skipped on a server that accepts every client.
INSTANTIATE_TEST_SUITE_P(
    Servers, RecorderCaptureFailure,
    ::testing::Combine(::testing::Values(
        FailureCase{"NoSink", PulseDaemonOptions{.speakers = false, .microphone = false}, {"system"},
                    "system_audio_no_display"},
        FailureCase{"NoDevicesAtAll", PulseDaemonOptions{.speakers = false, .microphone = false}, {"mic", "system"},
                    "No microphone was found. system_audio_no_display"},
        FailureCase{"AccessRefused", PulseDaemonOptions{.refuse_access = true}, {"mic", "system"},
                    "Couldn't list microphones: A backend-specific error has occurred: Access denied "
                    "system_audio_permission"},
        FailureCase{"NoServer", std::nullopt, {"system"}, "Connection refused"}), kServers),
    [](const ::testing::TestParamInfo<std::tuple<FailureCase, SoundServer>>& info) {
        // Joins the case name and the server name into one test name, so each pair has a distinct
        // name.
        return std::string(std::get<0>(info.param).name) + testing::server_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace pallorin
