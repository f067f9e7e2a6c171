#include "test_tone.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string_view>
#include <thread>

namespace pallorin {
namespace {

constexpr char kTestToneVariable[] = "PALLORIN_TEST_TONE";
constexpr char kTestToneFastVariable[] = "PALLORIN_TEST_TONE_FAST";
constexpr double kMicFrequency = 440.0;
constexpr double kSystemFrequency = 660.0;
constexpr double kToneRate = 16000.0;
constexpr float kAmplitude = 0.2f;
constexpr auto kChunkPause = std::chrono::milliseconds(20);

}  // namespace

bool env_flag_enabled(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    const std::string_view text(value);
    return text == "1" || text == "true" || text == "TRUE";
}

bool test_tone_requested() { return env_flag_enabled(kTestToneVariable); }

void run_test_tone(TestTone tone) {
    double phase = 0.0;
    // Cycles per sample: 440 / 16000 = 0.0275, so a 320-sample chunk carries 8.8 cycles, and the
    // next chunk picks up the phase where this one ended.
    const double advance = tone.frequency / kToneRate;
    while (!tone.stop->load()) {
        Chunk chunk(kTestToneChunkSamples);
        for (float& sample : chunk) {
            sample = static_cast<float>(std::sin(phase * 2.0 * std::numbers::pi)) * kAmplitude;
            // Wrapping to [0, 1) keeps the phase small, so sin keeps its precision however long
            // the tone runs.
            phase = std::fmod(phase + advance, 1.0);
        }
        if (!tone.sender.send(std::move(chunk))) return;
        // 320 samples at 16 kHz make 20 ms, so this pause keeps the tone near real time; fast mode
        // leaves the pacing to send.
        if (!tone.fast) std::this_thread::sleep_for(kChunkPause);
    }
}

OpenedSource open_test_tone(Source kind) {
    auto [sender, receiver] = new_chunk_channel(kTestToneChannelChunks);
    OpenedSource source;
    source.receiver = std::move(receiver);
    source.rate = static_cast<std::uint32_t>(kToneRate);
    source.kind = kind;
    TestTone tone{std::move(sender), source.stop, kind == Source::Mic ? kMicFrequency : kSystemFrequency,
                  env_flag_enabled(kTestToneFastVariable)};
    source.worker = std::thread([tone = std::move(tone)]() mutable {
        try {
            run_test_tone(std::move(tone));
        } catch (...) {
            // A tone that fails just stops delivering; the stall rule notices it.
        }
    });
    return source;
}

}  // namespace pallorin
