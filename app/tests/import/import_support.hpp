#pragma once
// Shared pieces of the import tests: a private folder, test media made by the ffmpeg program,
// and reading back what an import wrote.

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/wav_reader.hpp"
#include "platform/process.hpp"
#include "common/testing/temp_folder.hpp"

namespace pallorin::testing {

using TempDir = pallorin::test_support::TempFolder;

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_bytes(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Runs the ffmpeg program with these arguments after the usual quiet ones; fails the test when
// it does not succeed.
inline void make_with_ffmpeg(const std::vector<std::string>& arguments) {
    SpawnOptions options;
    options.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.pipe_stderr = true;
    auto run = run_to_end(options, std::chrono::minutes(2));
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->exited_ok()) << run->err;
}

// A 440 Hz tone of the given length as lavfi input arguments.
inline std::vector<std::string> tone_input(double seconds, int rate) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds)};
}

struct ReadBack {
    WavShape shape;
    std::vector<std::int16_t> samples;
};

inline ReadBack read_wav(const std::filesystem::path& path) {
    ReadBack back;
    auto reader = WavReader::open(path);
    EXPECT_TRUE(reader.has_value()) << path << ": " << (reader ? "" : reader.error());
    if (!reader) return back;
    back.shape = reader->shape();
    std::vector<std::int16_t> piece(65536);
    while (true) {
        auto got = reader->read_i16(piece);
        EXPECT_TRUE(got.has_value());
        if (!got || *got == 0) break;
        back.samples.insert(back.samples.end(), piece.begin(), piece.begin() + static_cast<long>(*got));
    }
    return back;
}

// Sign changes per second of 16 kHz audio: about twice the frequency of a clean tone.
inline double crossings_per_second(const std::vector<std::int16_t>& samples) {
    if (samples.size() < 2) return 0.0;
    std::size_t changes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++changes;
    }
    return static_cast<double>(changes) * 16000.0 / static_cast<double>(samples.size());
}

inline double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (auto s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace pallorin::testing
