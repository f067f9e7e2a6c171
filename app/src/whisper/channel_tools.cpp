#include "whisper/channel_tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/wav_writer.hpp"

namespace pallorin {
namespace {

constexpr const char* kReadFailed = "Couldn't read the recording: ";
// A rate of 0 would give a channel file that no player can use, and durations divide by it.
constexpr const char* kZeroRate = "the WAV header gives a sample rate of 0";
constexpr std::size_t kChunkSamples = 16384;
constexpr std::uint16_t kChannelBits = 16;
constexpr std::int16_t kPeakLimit = 32767;

std::unexpected<std::string> read_failed(const std::string& cause) { return std::unexpected(kReadFailed + cause); }

std::uint16_t peak_of(std::int16_t sample) {
    if (sample == INT16_MIN) return static_cast<std::uint16_t>(kPeakLimit);
    return static_cast<std::uint16_t>(sample < 0 ? -sample : sample);
}

}  // namespace

std::expected<WavShape, std::string> open_recording(const std::filesystem::path& path) {
    auto reader = WavReader::open(path);
    if (!reader) return read_failed(reader.error());
    return reader->shape();
}

std::expected<std::uint16_t, std::string> extract_channel(const std::filesystem::path& source,
                                                          const std::filesystem::path& target,
                                                          std::size_t channel_index) {
    auto reader = WavReader::open(source);
    if (!reader) return read_failed(reader.error());
    const WavShape shape = reader->shape();
    if (shape.sample_rate == 0) return read_failed(kZeroRate);

    auto writer = WavWriter::create(target, WavFormat{1, shape.sample_rate, kChannelBits}, WavCreate::Truncate);
    if (!writer) return std::unexpected(writer.error());

    const std::size_t channels = std::max<std::size_t>(shape.channels, 1);
    const std::size_t wanted = std::min(channel_index, channels - 1);
    std::vector<std::int16_t> in(kChunkSamples);
    std::vector<std::int16_t> out;
    out.reserve(kChunkSamples / channels + 1);
    std::uint16_t peak = 0;
    std::size_t position = 0;  // within the current frame; frames may straddle two reads
    // A failure keeps the target as far as it was written: finished, so its header describes
    // the samples that reached it and none of the buffered ones is lost.
    auto fail_finished = [&](std::string error) {
        (void)writer->finalize();
        return std::unexpected(std::move(error));
    };
    for (;;) {
        auto got = reader->read_i16(in);
        if (!got) return fail_finished(std::move(got.error()));
        if (*got == 0) break;
        out.clear();
        for (std::size_t i = 0; i < *got; ++i) {
            if (position == wanted) out.push_back(in[i]);
            if (++position == channels) position = 0;
        }
        for (const std::int16_t s : out) peak = std::max(peak, peak_of(s));
        if (auto written = writer->write_samples(out); !written) return fail_finished(std::move(written.error()));
    }
    // A short last frame that ends before the wanted channel still gives its one sample.
    if (position > 0 && position <= wanted) {
        const std::array<std::int16_t, 1> silence{0};
        if (auto written = writer->write_samples(silence); !written) return fail_finished(std::move(written.error()));
    }
    if (auto finished = writer->finalize(); !finished) return std::unexpected(finished.error());
    return peak;
}

std::uint32_t mean_level(const std::filesystem::path& path) {
    auto reader = WavReader::open(path);
    if (!reader) return 0;
    std::vector<std::int16_t> in(kChunkSamples);
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (;;) {
        auto got = reader->read_i16(in);
        if (!got) return 0;
        if (*got == 0) break;
        for (std::size_t i = 0; i < *got; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(in[i])));
        count += *got;
    }
    if (count == 0) return 0;
    return static_cast<std::uint32_t>(sum / count);
}

}  // namespace pallorin
