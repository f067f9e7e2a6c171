#pragma once
// Frame-by-frame mixing of the sources' 16 kHz queues, the stall rule, the level measure and the
// conversion of mixed values to 16-bit samples.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/recorder_protocol.hpp"
#include "common/wav_writer.hpp"

namespace pallorin {

// A source that is behind holds the mix back until another has more than this many samples.
inline constexpr std::size_t kMixHoldBackSamples = 1600;
// The stall rule acts only after this many frames were written...
inline constexpr std::uint64_t kStallMinFrames = 8000;
// ...and when some active source has at least this many samples waiting.
inline constexpr std::size_t kStallQueueSamples = 16001;

struct MixedFrame {
    float mixed = 0.0f;
    float mic = 0.0f;
    float system = 0.0f;
};

// Takes one sample from every non-empty active queue and mixes them; nothing when no source is
// active, or when some active queue is empty and none holds more than threshold samples.
std::optional<MixedFrame> mix_next_frame(std::vector<std::deque<float>>& pending, std::span<const Source> kinds,
                                         std::span<const std::size_t> active, std::size_t threshold);

// Frames mixed in one go: the mixed value and the two channels of each, in order.
struct MixedBlock {
    std::vector<float> mixed;
    std::vector<float> mic;
    std::vector<float> system;
};

// How many frames every active source can give: the shortest active queue (0 for none active).
std::size_t frames_from_every_source(const std::vector<std::deque<float>>& pending, std::span<const std::size_t> active);

// Takes `count` frames from every active queue, each of which holds at least that many, and
// mixes them into block (replacing its contents) exactly as mix_next_frame would one by one.
void mix_frames(std::vector<std::deque<float>>& pending, std::span<const Source> kinds, std::span<const std::size_t> active,
                std::size_t count, MixedBlock& block);

// The first active source whose queue is empty, when frames_written is above 8000, at least two
// sources are active and some active queue holds 16001 samples or more.
std::optional<std::size_t> find_stalled_source(const std::vector<std::deque<float>>& pending,
                                               std::span<const std::size_t> active, std::uint64_t frames_written);

// Limited to [-1, 1], times 32767 in f32, cut toward zero. Not-a-number gives 0.
std::int16_t sample_to_i16(float value);

// Stereo: mic then system; mono: the mixed value. The error is "Couldn't write the recording: …".
std::expected<void, std::string> write_wav_frame(WavWriter& writer, bool stereo, const MixedFrame& frame);

// The block's frames as write_wav_frame writes them, in one write. scratch is reused between calls.
std::expected<void, std::string> write_wav_frames(WavWriter& writer, bool stereo, const MixedBlock& block,
                                                  std::vector<std::int16_t>& scratch);

// rms: square root of the mean of the squares, summed in f32 in order; peak: the largest absolute
// value. Both 0.0 for no values.
Event::Level level_of(std::span<const float> values);

// Non-finite samples from a source become silence, so one bad value cannot spread through the
// resampler and the mix.
void replace_non_finite(std::span<float> samples);

}  // namespace pallorin
