#pragma once
// Small helpers for the recorder's tests: a temporary folder, WAV files read back, event lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "common/testing/temp_folder.hpp"

namespace pallorin::testing_support {

namespace fs = std::filesystem;

using TempFolder = pallorin::test_support::TempFolder;

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// A 16-bit PCM WAV file as written by the recorder, with its header fields.
struct WavFile {
    std::vector<std::uint8_t> bytes;
    std::uint32_t riff_size = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t byte_rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits = 0;
    std::uint32_t data_size = 0;
    std::vector<std::int16_t> samples;  // interleaved

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    std::vector<std::int16_t> channel(std::size_t c) const {
        std::vector<std::int16_t> out;
        for (std::size_t i = c; i < samples.size(); i += channels) out.push_back(samples[i]);
        return out;
    }
};

inline WavFile read_wav(const fs::path& path) {
    WavFile wav;
    wav.bytes = read_bytes(path);
    if (wav.bytes.size() < 44) return wav;
    const auto& b = wav.bytes;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    wav.riff_size = u32_at(b, 4);
    wav.channels = u16_at(b, 22);
    wav.sample_rate = u32_at(b, 24);
    wav.byte_rate = u32_at(b, 28);
    wav.block_align = u16_at(b, 32);
    wav.bits = u16_at(b, 34);
    wav.data_size = u32_at(b, 40);
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(u16_at(b, at)));
    }
    return wav;
}

// Checks the header against a finished file of this many channels.
inline void expect_finished_header(const WavFile& wav, std::uint16_t channels) {
    EXPECT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.sample_rate, 16000u);
    EXPECT_EQ(wav.byte_rate, 32000u * channels);
    EXPECT_EQ(wav.block_align, 2u * channels);
    EXPECT_EQ(wav.bits, 16u);
    EXPECT_EQ(wav.data_size, wav.bytes.size() - 44);
    EXPECT_EQ(wav.riff_size, wav.data_size + 36);
}

// The frequency of a sine from the spacing of its upward zero crossings. Periods far from the
// usual one (a moment where a source fell behind and its channel held 0) are left out.
inline double frequency_of(const std::vector<std::int16_t>& samples, double rate) {
    std::vector<std::size_t> crossings;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push_back(i);
    }
    if (crossings.size() < 3) return 0.0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(static_cast<double>(crossings[i] - crossings[i - 1]));
    std::vector<double> sorted = periods;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0.0;
    std::size_t kept = 0;
    for (const double p : periods) {
        if (p < median * 0.9 || p > median * 1.1) continue;
        sum += p;
        ++kept;
    }
    return kept == 0 ? 0.0 : rate * static_cast<double>(kept) / sum;
}

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The event lines without the level reports.
inline std::vector<std::string> without_levels(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        if (line.find("\"event\":\"level\"") == std::string::npos) kept.push_back(line);
    }
    return kept;
}

// Polls until the condition holds; generous, so a loaded machine does not fail the test.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace pallorin::testing_support
