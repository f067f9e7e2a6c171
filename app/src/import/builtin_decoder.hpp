#pragma once
// The built-in route of an import: FFmpeg's libraries decode the first audio track, frames are
// averaged to mono, brought to 16 kHz and written as they come, so a long file never sits whole
// in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pallorin {

struct DecodeError {
    std::string text;
    // Errors about the source (not the destination) get a note when FFmpeg is on the computer.
    bool about_source = true;
};

std::expected<std::uint64_t, DecodeError> decode_to_wav(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

// A decoded sample in [-1, 1] as a 16-bit value: limited, scaled by 32767 and cut toward zero.
std::int16_t pcm16_from_float(float sample);

}  // namespace pallorin
