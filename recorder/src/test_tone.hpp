#pragma once
// The synthetic test tone that stands in for any source when PALLORIN_TEST_TONE is "1", "true"
// or "TRUE": a sine of amplitude 0.2 at 16 kHz, 440 Hz for the microphone and 660 Hz for system
// audio. With PALLORIN_TEST_TONE_FAST it runs as fast as the session takes it.

#include <expected>
#include <string>

#include "chunk_channel.hpp"
#include "session.hpp"

namespace pallorin {

inline constexpr std::size_t kTestToneChunkSamples = 320;

struct TestTone {
    ChunkSender sender;
    StopFlag stop;
    double frequency = 440.0;
    bool fast = false;
};

// The tone thread's body; ends when stop is set or the session's receiver is gone.
void run_test_tone(TestTone tone);

// Reads PALLORIN_TEST_TONE afresh.
bool test_tone_requested();

// A tone source of the requested kind, with its thread started.
OpenedSource open_test_tone(Source kind);

// True when the environment variable is set to exactly "1", "true" or "TRUE".
bool env_flag_enabled(const char* name);

}  // namespace pallorin
