/*
 * Decides whether an input device name marks a loopback, and forwards the system loopback's frames
 * into the session's chunk channel.
 */
#include "source_helpers.hpp"

#include <string>

namespace pallorin {

bool is_loopback_device_name(std::string_view name) {
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered.find("monitor") != std::string::npos || lowered.find("loopback") != std::string::npos;
}

extern "C" void on_system_pcm(void* ctx, const float* samples, std::size_t frames) {
    if (frames == 0 || frames > kMaxSystemFrames || samples == nullptr || ctx == nullptr) return;
    auto* sink = static_cast<SystemAudioSink*>(ctx);
    // try_send drops the chunk when the channel is full, so the callback does not wait on the
    // session.
    sink->sender.try_send(Chunk(samples, samples + frames));
}

}  // namespace pallorin
