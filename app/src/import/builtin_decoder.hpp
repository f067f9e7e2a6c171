#pragma once
// The built-in route of an import: FFmpeg's libraries decode the first audio track, frames are
// averaged to mono, brought to 16 kHz and written as they come, so a long file never sits whole
// in memory.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pallorin {

struct DecodeError {
    std::string text;
    // Errors about the source (not the destination) get a note when FFmpeg is on the computer.
    bool about_source = true;
};

std::expected<std::uint64_t, DecodeError> decode_to_wav(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

// What the container states about the track an import would take, before anything is decoded.
struct AudioProbe {
    std::uint32_t sample_rate = 0;
    std::optional<std::uint64_t> duration_ms;  // when the container states one
};
// Nothing when the built-in libraries cannot open the file or find a track with a rate.
std::optional<AudioProbe> probe_audio(const std::filesystem::path& source);

// How large the import's WAV may grow: what its 32-bit header can describe.
inline constexpr const char* kImportTooLong =
    "That audio is too long to import: its recording would pass the 4 GiB a WAV file can hold.";

// How an import fails when the decoders' module cannot be loaded: this, the module's path, "): "
// and the loader's cause. A later import tries the load again.
inline constexpr std::string_view kDecodersNotLoaded = "Couldn't load the built-in audio decoders (";

inline constexpr const char* kCouldNotDecode =
    "Pallorin couldn't decode that audio. WAV, MP3, M4A, AAC, OGG, and FLAC work without extra software.";

// A decoded sample in [-1, 1] as a 16-bit value: limited, scaled by 32767 and cut toward zero.
inline std::int16_t pcm16_from_float(float sample) {
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(static_cast<int>(scaled), -32768, 32767));
}

// FFmpeg's libraries are many and large: loaded with the program they cost every start a tenth
// of a second. They live in a module of their own (kDecoderModule in the program's library
// folder), loaded on the first import that needs them; decode_to_wav and probe_audio above reach
// it through this one entry point.
struct BuiltinDecoderEntry {
    std::expected<std::uint64_t, DecodeError> (*decode_to_wav)(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination);
    std::optional<AudioProbe> (*probe_audio)(const std::filesystem::path& source);
};
inline constexpr const char* kDecoderModule = "pallorin-decoders.so";
inline constexpr const char* kDecoderEntryName = "pallorin_builtin_decoder";

}  // namespace pallorin
