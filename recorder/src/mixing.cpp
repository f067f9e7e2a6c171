/*
 * Combines per-source queues of 16 kHz floats into frames and writes them as 16-bit samples
 * through a WavWriter. mix_next_frame makes one frame at a time, and mix_frames makes many when
 * every active source has samples. The active list holds indices into pending and kinds, and only
 * those queues are read or popped. find_stalled_source and level_of work from the same queues and
 * mixed values to drop a silent source and measure loudness.
 */
#include "mixing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pallorin {
namespace {

constexpr float kFullScale = 32767.0f;
constexpr char kWriteFailed[] = "Couldn't write the recording: ";

float limit_unit(float v) { return std::clamp(v, -1.0f, 1.0f); }

}  // namespace

std::optional<MixedFrame> mix_next_frame(std::vector<std::deque<float>>& pending, std::span<const Source> kinds,
                                         std::span<const std::size_t> active, std::size_t threshold) {
    if (active.empty()) return std::nullopt;
    std::size_t min = pending[active.front()].size();
    std::size_t max = min;
    for (const std::size_t i : active) {
        min = std::min(min, pending[i].size());
        max = std::max(max, pending[i].size());
    }
    // With threshold 1600, queues of 0 and 1600 samples give nothing, while 0 and 1601 give a
    // frame from the second queue alone; when every queue holds a sample, a frame is always made.
    if (min == 0 && max <= threshold) return std::nullopt;

    std::size_t count = 0;
    float sum = 0.0f;
    float mic = 0.0f;
    float system = 0.0f;
    for (const std::size_t i : active) {
        auto& queue = pending[i];
        // count includes only the queues that contributed, so the mean divides by those; it is at
        // least 1, since some queue is non-empty here.
        if (queue.empty()) continue;
        const float x = queue.front();
        queue.pop_front();
        ++count;
        sum += x;
        // When two active sources share a kind, the later one's sample replaces the channel value,
        // though both still count in the mix.
        if (kinds[i] == Source::Mic) {
            mic = x;
        } else {
            system = x;
        }
    }
    // The mean is clamped after division: mic 0.8 and system 0.6 give 0.7. Each channel is clamped
    // on its own.
    return MixedFrame{limit_unit(sum / static_cast<float>(count)), limit_unit(mic), limit_unit(system)};
}

std::size_t frames_from_every_source(const std::vector<std::deque<float>>& pending, std::span<const std::size_t> active) {
    if (active.empty()) return 0;
    std::size_t min = pending[active.front()].size();
    for (const std::size_t i : active) min = std::min(min, pending[i].size());
    return min;
}

void mix_frames(std::vector<std::deque<float>>& pending, std::span<const Source> kinds, std::span<const std::size_t> active,
                std::size_t count, MixedBlock& block) {
    // The same sums in the same order as frame by frame: every source adds to each frame in turn.
    block.mixed.assign(count, 0.0f);
    block.mic.assign(count, 0.0f);
    block.system.assign(count, 0.0f);
    for (const std::size_t i : active) {
        auto& queue = pending[i];
        // As in mix_next_frame, a later source of the same kind overwrites the channel value.
        std::vector<float>& channel = kinds[i] == Source::Mic ? block.mic : block.system;
        auto x = queue.begin();
        for (std::size_t f = 0; f < count; ++f, ++x) {
            block.mixed[f] += *x;
            channel[f] = *x;
        }
        // The caller must ensure each active queue holds at least count samples, or this erase and
        // the reads above run past the end.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // Every active queue gave every frame here, so the divisor is the number of active sources.
    const auto sources = static_cast<float>(active.size());
    for (std::size_t f = 0; f < count; ++f) {
        block.mixed[f] = limit_unit(block.mixed[f] / sources);
        block.mic[f] = limit_unit(block.mic[f]);
        block.system[f] = limit_unit(block.system[f]);
    }
}

std::optional<std::size_t> find_stalled_source(const std::vector<std::deque<float>>& pending,
                                               std::span<const std::size_t> active, std::uint64_t frames_written) {
    // At least two active sources are needed, so dropping one still leaves another to record.
    if (frames_written <= kStallMinFrames || active.size() < 2) return std::nullopt;
    std::optional<std::size_t> empty;
    bool overflowing = false;
    for (const std::size_t i : active) {
        // Only the first empty queue is kept. A queue over the limit names a stalled source only
        // if some other active queue is empty.
        if (!empty && pending[i].empty()) empty = i;
        if (pending[i].size() >= kStallQueueSamples) overflowing = true;
    }
    if (!overflowing) return std::nullopt;
    return empty;
}

std::int16_t sample_to_i16(float value) {
    // Not-a-number is tested first because clamp cannot limit it. Examples: 1.0 gives 32767, -1.0
    // gives -32767, and 0.5 gives 16383 after cutting 16383.5.
    if (std::isnan(value)) return 0;
    // Within [-32767, 32767] after the limit, where the conversion to an integer cuts toward zero.
    return static_cast<std::int16_t>(static_cast<int>(limit_unit(value) * kFullScale));
}

std::expected<void, std::string> write_wav_frame(WavWriter& writer, bool stereo, const MixedFrame& frame) {
    std::int16_t samples[2];
    std::size_t count = 0;
    if (stereo) {
        samples[count++] = sample_to_i16(frame.mic);
        samples[count++] = sample_to_i16(frame.system);
    } else {
        samples[count++] = sample_to_i16(frame.mixed);
    }
    auto written = writer.write_samples(std::span<const std::int16_t>(samples, count));
    if (!written) return std::unexpected(kWriteFailed + written.error());
    return {};
}

std::expected<void, std::string> write_wav_frames(WavWriter& writer, bool stereo, const MixedBlock& block,
                                                  std::vector<std::int16_t>& scratch) {
    // The scratch buffer is cleared but keeps its capacity, so repeated calls avoid reallocating.
    scratch.clear();
    const std::size_t count = block.mixed.size();
    // Stereo interleaves mic and system frame by frame. The size of block.mixed gives the frame
    // count in both modes.
    if (stereo) {
        scratch.reserve(2 * count);
        for (std::size_t f = 0; f < count; ++f) {
            scratch.push_back(sample_to_i16(block.mic[f]));
            scratch.push_back(sample_to_i16(block.system[f]));
        }
    } else {
        scratch.reserve(count);
        for (const float x : block.mixed) scratch.push_back(sample_to_i16(x));
    }
    auto written = writer.write_samples(scratch);
    if (!written) return std::unexpected(kWriteFailed + written.error());
    return {};
}

Event::Level level_of(std::span<const float> values) {
    // Returning early for no values avoids dividing by zero.
    if (values.empty()) return Event::Level{0.0f, 0.0f};
    float sum = 0.0f;
    float peak = 0.0f;
    for (const float v : values) {
        sum += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    // Values 0.6 and -0.8 give a sum of squares of 1.0, an rms of sqrt(0.5) ≈ 0.707, and a peak of
    // 0.8.
    return Event::Level{std::sqrt(sum / static_cast<float>(values.size())), peak};
}

void replace_non_finite(std::span<float> samples) {
    // A select rather than a branch, so the loop runs on whole vectors of samples.
    for (float& s : samples) s = std::fabs(s) <= std::numeric_limits<float>::max() ? s : 0.0f;
}

}  // namespace pallorin
