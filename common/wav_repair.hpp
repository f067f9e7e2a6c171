#pragma once
// A recording whose writer ended without finishing it (killed, crashed) holds its frames but a
// header whose sizes are stale: 0, or what the last refresh wrote. This sets the sizes to the
// whole frames on disk, so every reader sees all of the audio and nothing past it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/wav_writer.hpp"

namespace pallorin {

struct RepairedWav {
    WavFormat format;
    std::uint64_t frames = 0;
    std::uint64_t duration_ms = 0;  // whole milliseconds of those frames
    std::int64_t modified_ms = 0;   // its last write before the repair (ms since the epoch)
};

// For the 44-byte 16-bit PCM header that WavWriter writes. A partial frame at the end is cut
// off, the sizes are patched and the file is on the disk when this answers. A link, a file that
// is not regular, a file with more than one name, or another header is refused with a short
// description, and nothing is written; a failed write or flush answers the system's text.
std::expected<RepairedWav, std::string> repair_wav_sizes(const std::filesystem::path& path);

}  // namespace pallorin
