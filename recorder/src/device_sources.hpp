#pragma once
// Opening the real sources of a recording: the default microphone and the system audio, or the
// test tone in their place when the environment asks for it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "session.hpp"

namespace pallorin {

// True when the name, with A-Z lowered and everything else kept, contains "monitor" or "loopback".
bool is_loopback_device_name(std::string_view name);

// The opener the program uses: the test tone when PALLORIN_TEST_TONE asks for it (read afresh for
// every entry), else the microphone or the system audio.
std::expected<OpenedSource, std::string> open_recording_source(Source kind);

std::expected<OpenedSource, std::string> open_microphone();
std::expected<OpenedSource, std::string> open_system_audio();

// The loopback's callback: copies the samples into a chunk and try-sends it (ctx is the
// SystemAudioSink). Calls with no frames, more than 48000, or null pointers are ignored.
extern "C" void on_system_pcm(void* ctx, const float* samples, std::size_t frames);

}  // namespace pallorin
