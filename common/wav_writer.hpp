#pragma once
// The one writer of 16-bit integer PCM WAV files: a 44-byte header whose two size fields are 0
// until the file is finished (or refreshed mid-way, so a crash leaves a readable file), then the
// little-endian frames. Writes go through an 8192-byte buffer.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pallorin {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The size fields are 32 bits and the RIFF size is the data size plus 36.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

struct WavFormat {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 16000;
    std::uint16_t bits_per_sample = 16;
};

// The header for a data size; riff size = 36 + data size (both cut to 32 bits by the caller).
std::array<std::uint8_t, kWavHeaderBytes> wav_header(const WavFormat& format, std::uint32_t data_bytes,
                                                     std::uint32_t riff_bytes);

enum class WavCreate {
    Exclusive,  // O_CREAT|O_EXCL|O_NOFOLLOW: an existing file or link fails with EEXIST
    Truncate,   // created when missing, emptied when present (mode 0666 before the umask)
};

class WavWriter {
public:
    // Creates the file and writes the header with both size fields 0. The error is the system's
    // text, as "File exists (os error 17)".
    static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, WavFormat format,
                                                        WavCreate mode);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Closes without touching the header; call finalize() first to keep the sizes right.
    ~WavWriter();

    // Interleaved samples, written as little-endian 16-bit integers.
    std::expected<void, std::string> write_samples(std::span<const std::int16_t> samples);

    // Flushes the buffer and patches both size fields, leaving the file open for more frames.
    // The sizes describe the whole frames that reached the file, also when the flush failed.
    std::expected<void, std::string> refresh_header();

    // Flushes, patches the sizes, and closes, each step attempted even when one before failed; the
    // first error is answered. Later calls do nothing.
    std::expected<void, std::string> finalize();

    // Bytes of samples accepted so far (buffered ones included).
    std::uint64_t data_bytes() const { return data_bytes_; }
    const WavFormat& format() const { return format_; }
    bool is_open() const { return fd_ >= 0; }
    // The descriptor, for a signal handler that must patch the header without locks.
    int fd() const { return fd_; }

private:
    WavWriter(int fd, WavFormat format);
    std::expected<void, std::string> flush_buffer();
    std::expected<void, std::string> patch_sizes();

    int fd_ = -1;
    WavFormat format_;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t stored_bytes_ = 0;  // sample bytes that reached the file
    std::vector<std::uint8_t> buffer_;
};

// Patches both size fields of an open WAV descriptor for a data size, using only pwrite: safe in
// a signal handler. Sizes above the 32-bit limit are cut to it. False when a write failed (errno
// tells why).
bool patch_wav_sizes_raw(int fd, std::uint64_t data_bytes);

}  // namespace pallorin
