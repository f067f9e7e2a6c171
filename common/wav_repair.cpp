/*
 * Rewrites the size fields of a recording made by WavWriter so they match the whole frames on
 * disk. repair_wav_sizes opens the file without following a link and refuses anything that is not
 * a regular file with one name. It checks through writer_format that the 44-byte header has the
 * writer's exact 16-bit PCM layout. It then cuts off any partial frame, writes both sizes with
 * patch_wav_sizes_raw and flushes to disk before answering the frame count, their whole
 * milliseconds and the time of the last write.
 */
#include "common/wav_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

constexpr std::uint16_t kPcmFormatTag = 1;
constexpr std::uint32_t kFmtChunkBytes = 16;

std::uint16_t read_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t read_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The format of a header as WavWriter writes it, or nothing for any other header.
std::optional<WavFormat> writer_format(const std::array<std::uint8_t, kWavHeaderBytes>& header) {
    const std::uint8_t* h = header.data();
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0) return std::nullopt;
    if (read_u32(h + 16) != kFmtChunkBytes || read_u16(h + 20) != kPcmFormatTag) return std::nullopt;
    if (std::memcmp(h + 36, "data", 4) != 0) return std::nullopt;
    WavFormat format{read_u16(h + 22), read_u32(h + 24), read_u16(h + 34)};
    // Only 16-bit samples pass, so frame_bytes below is channels times 2 and cannot be 0.
    if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample != 16) return std::nullopt;
    return format;
}

std::uint64_t whole_milliseconds(std::uint64_t frames, std::uint32_t rate) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // frames * 1000 saturates instead of wrapping: 22050 frames at 44100 Hz give 22050000 / 44100
    // = 500 ms.
    const std::uint64_t millis = frames > kMax / 1000 ? kMax : frames * 1000;
    return millis / rate;
}

std::unexpected<std::string> system_error() { return std::unexpected(os_error_text(errno)); }

}  // namespace

std::expected<RepairedWav, std::string> repair_wav_sizes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error();
    struct Closer {
        int fd;
        // Closes on every return, success included; the descriptor is never handed on.
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return system_error();
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
    // Another name may belong to a file that is no recording of ours: writing would change it too.
    if (info.st_nlink != 1) return std::unexpected(std::string("the file has more than one name"));
    // Read before anything is written, so it is the time of the last write before the repair.
    const std::int64_t modified_ms = std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    std::array<std::uint8_t, kWavHeaderBytes> header{};
    if (static_cast<std::uint64_t>(info.st_size) < kWavHeaderBytes) return std::unexpected(std::string("no WAV header"));
    ssize_t got;
    do {
        got = ::pread(fd, header.data(), header.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return system_error();
    if (static_cast<std::size_t>(got) != header.size()) return std::unexpected(std::string("no WAV header"));
    auto format = writer_format(header);
    if (!format) return std::unexpected(std::string("not a 16-bit PCM WAV header"));

    const std::uint64_t frame_bytes = std::uint64_t{format->channels} * (format->bits_per_sample / 8);
    // Past the 32-bit sizes the header cannot describe more; the writer never goes there.
    std::uint64_t data_bytes = static_cast<std::uint64_t>(info.st_size) - kWavHeaderBytes;
    // The subtraction above cannot wrap, since st_size was checked to be at least 44.
    if (data_bytes > kWavMaxDataBytes) data_bytes = kWavMaxDataBytes;
    const std::uint64_t frames = data_bytes / frame_bytes;
    // Whole frames only: stereo with 10 data bytes gives 2 frames and 8 bytes, and the file is cut
    // to 52.
    data_bytes = frames * frame_bytes;
    // ftruncate runs only when the size must change, so a file already in whole frames keeps its
    // length and only its header is written.
    if (static_cast<std::uint64_t>(info.st_size) != kWavHeaderBytes + data_bytes &&
        ::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data_bytes)) != 0) {
        return system_error();
    }
    if (!patch_wav_sizes_raw(fd, data_bytes)) return system_error();
    if (::fsync(fd) != 0) return system_error();
    return RepairedWav{*format, frames, whole_milliseconds(frames, format->sample_rate), modified_ms};
}

}  // namespace pallorin
