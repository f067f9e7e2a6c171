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
    if (input.empty()) return;
    // The state lives in locals while the loop runs, so it stays in registers rather than being
    // read back after every stored sample.
    out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(input.size()) / step_) + 2);
    const double step = step_;
    double pos = pos_;
    float last = last_;
    std::size_t i = 0;
    if (!primed_) {
        out.push_back(input[0]);
        last = input[0];
        primed_ = true;
        pos = step;
        i = 1;
    }
    for (; i < input.size(); ++i) {
        const float x = input[i];
        if (pos <= 1.0) {
            const float d = x - last;
            do {
                // Product and sum rounded separately; the build forbids contracting them.
                const float scaled = d * static_cast<float>(pos);
                out.push_back(last + scaled);
                pos += step;
            } while (pos <= 1.0);
        }
        pos -= 1.0;
        last = x;
    }
    pos_ = pos;
    last_ = last;
}

}  // namespace pallorin
