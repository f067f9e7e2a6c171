#pragma once
// Operations over recording WAV files: reading the format, copying one channel into a mono file
// of its own, and measuring how loud a file is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/wav_reader.hpp"

namespace pallorin {

// Reads only the header; "Couldn't read the recording: …" with the reader's text on failure.
std::expected<WavShape, std::string> open_recording(const std::filesystem::path& path);

// Writes channel `channel_index` of `source` (the last channel when the index is beyond them)
// into `target` as 16-bit mono PCM at the source's rate, one sample per source frame (0 for a
// short last frame that lacks it), and answers the largest absolute sample written, -32768
// counting as 32767.
std::expected<std::uint16_t, std::string> extract_channel(const std::filesystem::path& source,
                                                          const std::filesystem::path& target,
                                                          std::size_t channel_index);

// The mean absolute sample value over every channel, rounded down; 0 for any problem.
std::uint32_t mean_level(const std::filesystem::path& path);

}  // namespace pallorin
