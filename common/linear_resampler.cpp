#include "common/linear_resampler.hpp"

#include <cstdio>
#include <cstdlib>

namespace pallorin {
namespace {

double checked_step(std::uint32_t input_rate, std::uint32_t output_rate) {
    if (input_rate == 0 || output_rate == 0) {
        std::fputs("assertion failed: input_rate > 0 && output_rate > 0\n", stderr);
        std::abort();
    }
    return static_cast<double>(input_rate) / static_cast<double>(output_rate);
}

}  // namespace

LinearResampler::LinearResampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : step_(checked_step(input_rate, output_rate)) {}

void LinearResampler::process(std::span<const float> input, std::vector<float>& out) {
    for (const float x : input) {
        if (!primed_) {
            out.push_back(x);
            last_ = x;
            primed_ = true;
            pos_ = step_;
            continue;
        }
        if (pos_ <= 1.0) {
            const float d = x - last_;
            while (true) {
                // Product and sum rounded separately; the build forbids contracting them.
                const float scaled = d * static_cast<float>(pos_);
                out.push_back(last_ + scaled);
                pos_ += step_;
                if (pos_ > 1.0) break;
            }
        }
        pos_ -= 1.0;
        last_ = x;
    }
}

}  // namespace pallorin
