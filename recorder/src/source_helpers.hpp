#pragma once
// Pieces of source opening that need no sound server: the loopback-name rule for choosing a
// microphone, and the system-audio callback's sink.

#include <cstddef>
#include <string_view>

#include "chunk_channel.hpp"

namespace pallorin {

inline constexpr std::size_t kMaxSystemFrames = 48000;

// True when the name, with A-Z lowered and everything else kept, contains "monitor" or "loopback".
bool is_loopback_device_name(std::string_view name);

// Holds the system source's sender for the loopback callback; the keeper thread owns it and
// frees it only after the loopback has stopped calling.
struct SystemAudioSink {
    ChunkSender sender;
};

// The loopback's callback: copies the samples into a chunk and try-sends it (ctx is the
// SystemAudioSink). Calls with no frames, more than 48000, or null pointers are ignored.
extern "C" void on_system_pcm(void* ctx, const float* samples, std::size_t frames);

}  // namespace pallorin
