/*
 * Writes 16-bit PCM WAV files as a stream: create writes a 44-byte header with zero sizes,
 * write_samples appends samples through an 8192-byte buffer, and refresh_header or finalize write
 * out the buffer and patch the two size fields in place. stored_bytes_ counts the bytes that
 * reached the file, and the sizes are taken from it, so a header still matches the file after a
 * failed write. data_bytes_ counts the sample bytes of calls that succeeded. patch_wav_sizes_raw
 * patches the same two fields on a bare descriptor with no writer state.
 */
#include "common/wav_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

constexpr std::size_t kWriteBufferBytes = 8192;
constexpr off_t kRiffSizeOffset = 4;
constexpr off_t kDataSizeOffset = 40;
constexpr std::uint32_t kFmtChunkBytes = 16;
constexpr std::uint16_t kIntegerPcm = 1;
constexpr std::uint32_t kHeaderBytesAfterRiffSize = 36;
constexpr mode_t kNewFileMode = 0666;

void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_tag(std::uint8_t* at, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(tag[i]);
}

// Writes everything or fails (errno set); a write that a signal interrupts is repeated.
// written counts the bytes that reached the file either way.
bool write_fully(int fd, const std::uint8_t* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (size > 0) {
        // write may store fewer bytes than asked; the loop sends the rest.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool pwrite_fully(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Appends the samples as little-endian bytes: a plain copy on a little-endian machine.
void append_little_endian(std::vector<std::uint8_t>& buffer, std::span<const std::int16_t> samples) {
    const std::size_t at = buffer.size();
    buffer.resize(at + samples.size() * sizeof(std::int16_t));
    std::uint8_t* out = buffer.data() + at;
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span skips memcpy, since its data pointer may be null.
        if (!samples.empty()) std::memcpy(out, samples.data(), samples.size() * sizeof(std::int16_t));
        return;
    }
    // On a big-endian machine each sample is split into its low byte, then its high byte.
    for (const std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        *out++ = static_cast<std::uint8_t>(u);
        *out++ = static_cast<std::uint8_t>(u >> 8);
    }
}

std::uint32_t capped_data_size(std::uint64_t data_bytes) {
    return static_cast<std::uint32_t>(data_bytes > kWavMaxDataBytes ? kWavMaxDataBytes : data_bytes);
}

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(const WavFormat& format, std::uint32_t data_bytes,
                                                     std::uint32_t riff_bytes) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    // Bytes per frame: 2 channels at 16 bits give 4, and the byte rate at 44100 Hz is then 176400.
    const std::uint16_t block_align = static_cast<std::uint16_t>(format.channels * (format.bits_per_sample / 8));
    put_tag(&h[0], "RIFF");
    put_u32(&h[4], riff_bytes);
    put_tag(&h[8], "WAVE");
    put_tag(&h[12], "fmt ");
    put_u32(&h[16], kFmtChunkBytes);
    put_u16(&h[20], kIntegerPcm);
    put_u16(&h[22], format.channels);
    put_u32(&h[24], format.sample_rate);
    put_u32(&h[28], format.sample_rate * block_align);
    put_u16(&h[32], block_align);
    put_u16(&h[34], format.bits_per_sample);
    put_tag(&h[36], "data");
    put_u32(&h[40], data_bytes);
    return h;
}

bool patch_wav_sizes_raw(int fd, std::uint64_t data_bytes) {
    // A closed or never-opened descriptor answers false without a write.
    if (fd < 0) return false;
    const std::uint32_t data = capped_data_size(data_bytes);
    std::uint8_t riff[4];
    std::uint8_t size[4];
    // The RIFF size counts everything after its own field: the 36 header bytes that follow plus
    // the data.
    put_u32(riff, data + kHeaderBytesAfterRiffSize);
    put_u32(size, data);
    // Both are tried: a recorder ending on a signal gets whatever part reaches the file.
    const bool riff_written = pwrite_fully(fd, riff, sizeof riff, kRiffSizeOffset);
    const bool size_written = pwrite_fully(fd, size, sizeof size, kDataSizeOffset);
    return riff_written && size_written;
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, WavFormat format,
                                                         WavCreate mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // Exclusive mode fails if anything already exists at the path; the other mode empties an
    // existing file.
    flags |= mode == WavCreate::Exclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    // The writer owns fd from here, so a failed header write closes it when writer goes out of
    // scope.
    WavWriter writer(fd, format);
    const auto header = wav_header(format, 0, 0);
    std::size_t written = 0;
    if (!write_fully(fd, header.data(), header.size(), written)) return last_os_error();
    return writer;
}

WavWriter::WavWriter(int fd, WavFormat format) : fd_(fd), format_(format) { buffer_.reserve(kWriteBufferBytes); }

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      format_(other.format_),
      data_bytes_(other.data_bytes_),
      stored_bytes_(other.stored_bytes_),
      buffer_(std::move(other.buffer_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    format_ = other.format_;
    data_bytes_ = other.data_bytes_;
    stored_bytes_ = other.stored_bytes_;
    buffer_ = std::move(other.buffer_);
    return *this;
}

WavWriter::~WavWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> WavWriter::flush_buffer() {
    if (buffer_.empty()) return {};
    std::size_t written = 0;
    const bool ok = write_fully(fd_, buffer_.data(), buffer_.size(), written);
    // errno is saved before anything else can change it.
    const int error = errno;
    // Bytes that a failed write did store are still counted, so patch_sizes describes them.
    stored_bytes_ += written;
    // The buffer is cleared even on failure, so its unwritten bytes are not sent again.
    buffer_.clear();
    if (!ok) return std::unexpected(os_error_text(error));
    return {};
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const std::int16_t> samples) {
    if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
    // The buffer fills to its size and is written, piece by piece.
    std::size_t done = 0;
    while (done < samples.size()) {
        // Room is counted in whole samples: an empty buffer takes 4096, and each pass fills it to
        // 8192 bytes before writing.
        const std::size_t room = (kWriteBufferBytes - buffer_.size()) / sizeof(std::int16_t);
        const std::size_t count = std::min(room, samples.size() - done);
        append_little_endian(buffer_, samples.subspan(done, count));
        done += count;
        if (buffer_.size() >= kWriteBufferBytes) {
            if (auto flushed = flush_buffer(); !flushed) return flushed;
        }
    }
    // Reached only when every write succeeded; an error above leaves data_bytes_ without this
    // call's samples.
    data_bytes_ += samples.size() * sizeof(std::int16_t);
    return {};
}

std::expected<void, std::string> WavWriter::patch_sizes() {
    // The sizes describe what reached the file, whole frames only, even after a failed write.
    const std::uint64_t block_align = std::max<std::uint64_t>(1, format_.channels * (format_.bits_per_sample / 8u));
    // Capped at the largest size the header can state, then cut to whole frames: 10 stored bytes
    // in stereo give 8.
    std::uint64_t whole = std::min(stored_bytes_, kWavMaxDataBytes);
    whole -= whole % block_align;
    const auto data = static_cast<std::uint32_t>(whole);
    std::uint8_t riff[4];
    std::uint8_t size[4];
    put_u32(riff, data + kHeaderBytesAfterRiffSize);
    put_u32(size, data);
    if (!pwrite_fully(fd_, riff, sizeof riff, kRiffSizeOffset)) return last_os_error();
    if (!pwrite_fully(fd_, size, sizeof size, kDataSizeOffset)) return last_os_error();
    return {};
}

std::expected<void, std::string> WavWriter::refresh_header() {
    if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
    // Both steps run even when the flush fails, so the header still describes what reached the
    // file; the flush error is the one answered.
    auto flushed = flush_buffer();
    auto patched = patch_sizes();
    if (!flushed) return flushed;
    return patched;
}

std::expected<void, std::string> WavWriter::finalize() {
    if (fd_ < 0) return {};
    auto result = refresh_header();
    // fd_ is cleared first, so a second finalize does nothing and the destructor does not close
    // the descriptor again.
    const int fd = std::exchange(fd_, -1);
    // A close error is reported only when nothing failed before it.
    if (::close(fd) != 0 && result) return last_os_error();
    return result;
}

}  // namespace pallorin
