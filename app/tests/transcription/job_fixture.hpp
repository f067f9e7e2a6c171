#pragma once
// What a processing job needs before its stub programs run: model files that are only looked for,
// never read, and a short recording with sound in it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/wav_writer.hpp"
#include "test_support.hpp"

namespace pallorin::test {

// The Whisper model and the speaker models, as files the stubs never open.
inline void place_stub_models(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir / "models" / "diarization");
    write_file(data_dir / "models" / "ggml-small.bin", "model");
    write_file(data_dir / "models" / "diarization" / "segmentation.onnx", "onnx");
    write_file(data_dir / "models" / "diarization" / "embedding.onnx", "onnx");
}

// One second of a loud 16 kHz mono square wave.
inline void write_one_second_recording(const std::filesystem::path& path) {
    auto writer = WavWriter::create(path, WavFormat{1, 16000, 16}, WavCreate::Truncate);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::vector<std::int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 1000 : -1000;
    ASSERT_TRUE(writer->write_samples(samples).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
}

}  // namespace pallorin::test
