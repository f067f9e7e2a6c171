#pragma once
// Audio import: an audio file the user picked becomes a 16 kHz mono 16-bit WAV in `recordings`.
// The cheapest route that works wins: a plain copy of a file already in that form, then the
// FFmpeg program when the computer has one, then the built-in decoders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/linear_resampler.hpp"

namespace pallorin {

inline constexpr const char* kNotAnAudioFormat =
    "That file isn't an audio format Pallorin can read. Use WAV, MP3, M4A, AAC, OGG, FLAC, or MP4.";

// The extension (after the last "." of the file name, any letter case) is one of wav, wave,
// mp3, m4a, aac, ogg, oga, flac, webm, mp4, mpeg, mpga, opus.
bool is_accepted_audio_name(const std::filesystem::path& source);

// Writes the source's audio into destination (created or replaced) as 16 kHz mono 16-bit PCM and
// answers its duration in milliseconds. A failure may leave a partly written destination.
std::expected<std::uint64_t, std::string> convert_audio(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

// PALLORIN_FFMPEG when it names a regular file, else the first line `which ffmpeg` prints.
std::optional<std::filesystem::path> find_ffmpeg();

// Appends the 16 kHz samples for the input and carries the position to the next call. The
// state's step is max(rate, 1) / 16000.
inline void resample_linear(LinearResampler& state, std::span<const float> input, std::vector<float>& output) {
    state.process(input, output);
}

}  // namespace pallorin
