#pragma once
// Linear interpolation from a source's own rate to 16 kHz, bit for bit as the recordings need it:
// the first sample passes unchanged, then last + d * pos with two roundings (no fused multiply-add).

#include <cstdint>
#include <span>
#include <vector>

namespace pallorin {

inline constexpr std::uint32_t kResampleTargetRate = 16000;

class LinearResampler {
public:
    // input_rate must be above zero; a zero rate aborts with
    // "assertion failed: input_rate > 0 && output_rate > 0".
    explicit LinearResampler(std::uint32_t input_rate, std::uint32_t output_rate = kResampleTargetRate);

    // Appends to out the output samples for the input, carrying position across calls.
    void process(std::span<const float> input, std::vector<float>& out);

    double step() const { return step_; }

private:
    double step_;
    double pos_ = 0.0;
    float last_ = 0.0f;
    bool primed_ = false;
};

}  // namespace pallorin
