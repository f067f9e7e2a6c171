/*
 * Opens a WAV file, walks its RIFF chunks to the format and the sample data, and then reads
 * integer samples as 16-bit values on demand. open checks the file type and the RIFF/WAVE header,
 * hands each fmt chunk to parse_fmt and, at the first data chunk, builds the reader from the
 * descriptor, the shape, the data offset and a sample count bounded by the file size. read_i16
 * reads at data_offset_ plus samples_read_ times the sample width, so that counter is the only
 * position kept. All reads go through pread, so the descriptor's own file offset is never used.
 */
#include "common/wav_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

constexpr std::size_t kRiffHeaderBytes = 12;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::uint32_t kMinFmtBytes = 16;
// cbSize, valid bits, channel mask, then the sub-format GUID whose first two bytes are the tag.
constexpr std::uint32_t kExtensibleFmtBytes = 40;
constexpr std::size_t kExtensibleTagOffset = 24;
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
constexpr std::uint16_t kMaxIntegerBits = 32;
constexpr std::uint16_t kMaxI16Bits = 16;
constexpr std::uint16_t kBitsPerByte = 8;
constexpr std::uint8_t kUnsigned8BitZero = 128;
constexpr std::size_t kMaxSamplesPerRead = 65536;
constexpr std::string_view kNotRegularFile = "not a regular file";

std::uint16_t get_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

bool has_tag(const std::uint8_t* at, std::string_view tag) {
    return std::equal(tag.begin(), tag.end(), at, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Reads until `size` bytes are in or the file ends; answers how many arrived, or -1 with errno set.
ssize_t pread_fully(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A return of 0 means the file ended; the short count tells the caller, who decides
        // whether that is an error.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

std::uint16_t sample_bytes(const WavShape& shape) {
    // Rounds bits up to whole bytes: 12-bit samples take 2 bytes, 8-bit ones take 1.
    return static_cast<std::uint16_t>((shape.bits_per_sample + kBitsPerByte - 1) / kBitsPerByte);
}

std::expected<WavShape, std::string> parse_fmt(const std::uint8_t* body, std::uint32_t size) {
    if (size < kMinFmtBytes) return std::unexpected("the fmt chunk is too short");
    std::uint16_t tag = get_u16(body);
    if (tag == kTagExtensible) {
        if (size < kExtensibleFmtBytes) return std::unexpected("the extensible fmt chunk is too short");
        // In the extensible form the real tag is the first two bytes of the sub-format GUID;
        // channels, rate and bit size still come from the common fields below.
        tag = get_u16(body + kExtensibleTagOffset);
    }
    WavShape shape;
    shape.channels = get_u16(body + 2);
    shape.sample_rate = get_u32(body + 4);
    shape.bits_per_sample = get_u16(body + 14);
    if (tag == kTagPcm) {
        shape.kind = WavSampleKind::Integer;
    } else if (tag == kTagFloat) {
        shape.kind = WavSampleKind::Float;
    } else {
        return std::unexpected("unsupported WAV format (format tag " + std::to_string(tag) + ")");
    }
    if (shape.channels == 0) return std::unexpected("the WAV header gives 0 channels");
    const bool integer_ok = shape.bits_per_sample >= 1 && shape.bits_per_sample <= kMaxIntegerBits;
    const bool float_ok = shape.bits_per_sample == 32 || shape.bits_per_sample == 64;
    if (shape.kind == WavSampleKind::Integer ? !integer_ok : !float_ok) {
        return std::unexpected("unsupported sample size of " + std::to_string(shape.bits_per_sample) + " bits");
    }
    return shape;
}

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
    int fd = -1;
    // Without O_NONBLOCK a FIFO in place of the recording would hold this open until some
    // writer came along, which may be never.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // Owns the descriptor until the reader takes it.
    struct FdCloser {
        // Holds a reference, so the std::exchange below that sets fd to -1 when a reader takes the
        // descriptor also stops this guard from closing it; every error return closes it.
        int& fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(os_error_text(errno));
    // A directory can be opened read-only, so it is caught here and reported with the system's
    // text for EISDIR.
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegularFile));
    const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);

    std::array<std::uint8_t, kRiffHeaderBytes> riff{};
    const ssize_t got = pread_fully(fd, riff.data(), riff.size(), 0);
    if (got < 0) return std::unexpected(os_error_text(errno));
    // A file shorter than 12 bytes gets the same answer as one with no RIFF tag.
    if (static_cast<std::size_t>(got) < riff.size() || !has_tag(&riff[0], "RIFF")) {
        return std::unexpected("not a WAV file (no RIFF header)");
    }
    if (!has_tag(&riff[8], "WAVE")) return std::unexpected("not a WAV file (no WAVE form)");

    // The RIFF size is not trusted: a recording cut short leaves it 0. The file's own size
    // bounds the walk.
    std::optional<WavShape> shape;
    std::uint64_t offset = kRiffHeaderBytes;
    // The walk ends once fewer than eight bytes remain for a chunk header; a short tail is not an
    // error by itself.
    while (offset + kChunkHeaderBytes <= file_size) {
        std::array<std::uint8_t, kChunkHeaderBytes> chunk{};
        const ssize_t n = pread_fully(fd, chunk.data(), chunk.size(), offset);
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (static_cast<std::size_t>(n) < chunk.size()) break;
        const std::uint32_t size = get_u32(&chunk[4]);
        const std::uint64_t body = offset + kChunkHeaderBytes;

        if (has_tag(&chunk[0], "fmt ")) {
            if (body + size > file_size) return std::unexpected("the fmt chunk runs past the end of the file");
            std::array<std::uint8_t, kExtensibleFmtBytes> fmt{};
            // Reads at most the 40 bytes parse_fmt ever looks at, but passes the stated size so it
            // can check the chunk is long enough; a 16-byte PCM fmt reads 16 bytes.
            const std::uint32_t wanted = std::min<std::uint32_t>(size, kExtensibleFmtBytes);
            const ssize_t r = pread_fully(fd, fmt.data(), wanted, body);
            if (r < 0) return std::unexpected(os_error_text(errno));
            if (static_cast<std::uint32_t>(r) < wanted) return std::unexpected("the fmt chunk runs past the end of the file");
            auto parsed = parse_fmt(fmt.data(), size);
            if (!parsed) return std::unexpected(parsed.error());
            // A later fmt chunk replaces an earlier one; only the last one before data counts.
            shape = *parsed;
        } else if (has_tag(&chunk[0], "data")) {
            if (!shape) return std::unexpected("the data chunk comes before the fmt chunk");
            // A stated size past the file end is cut to what the file holds: with the body at 44,
            // a size of 0xFFFFFFFF and a 1044-byte file, data_bytes is 1000 and, at 16 bits, count
            // is 500.
            const std::uint64_t data_bytes = std::min<std::uint64_t>(size, file_size - body);
            const std::uint64_t count = data_bytes / sample_bytes(*shape);
            WavReader reader(std::exchange(fd, -1), *shape, body, count);
            reader.cut_short_ = size > file_size - body;
            return reader;
        }
        // Chunks are padded to even length: a 5-byte chunk at offset 12 is followed by the next
        // header at 12 + 8 + 5 + 1 = 26.
        offset = body + size + (size & 1u);
    }
    if (!shape) return std::unexpected("not a WAV file (no fmt chunk)");
    return std::unexpected("the WAV file has no data chunk");
}

WavReader::WavReader(int fd, WavShape shape, std::uint64_t data_offset, std::uint64_t sample_count)
    : fd_(fd), shape_(shape), data_offset_(data_offset), sample_count_(sample_count) {}

WavReader::WavReader(WavReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      shape_(other.shape_),
      data_offset_(other.data_offset_),
      sample_count_(other.sample_count_),
      cut_short_(other.cut_short_),
      samples_read_(other.samples_read_),
      buffer_(std::move(other.buffer_)) {}

WavReader& WavReader::operator=(WavReader&& other) noexcept {
    // Self-assignment changes nothing; otherwise this reader's own descriptor is closed before it
    // takes the other one, whose fd_ becomes -1 so its destructor leaves the descriptor open.
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    shape_ = other.shape_;
    data_offset_ = other.data_offset_;
    sample_count_ = other.sample_count_;
    cut_short_ = other.cut_short_;
    samples_read_ = other.samples_read_;
    buffer_ = std::move(other.buffer_);
    return *this;
}

WavReader::~WavReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> WavReader::read_i16(std::span<std::int16_t> out) {
    if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
    if (shape_.kind == WavSampleKind::Float) {
        return std::unexpected("floating-point samples can't be read as 16-bit integers");
    }
    if (shape_.bits_per_sample > kMaxI16Bits) {
        return std::unexpected(std::to_string(shape_.bits_per_sample) + "-bit samples can't be read as 16-bit integers");
    }
    const std::uint16_t width = sample_bytes(shape_);
    // A read is capped at 65536 samples, so buffer_ never grows past 131072 bytes; the caller
    // calls again for the rest.
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>({out.size(), samples_left(), kMaxSamplesPerRead}));
    if (count == 0) return 0;

    buffer_.resize(count * width);
    const std::uint64_t offset = data_offset_ + samples_read_ * width;
    const ssize_t got = pread_fully(fd_, buffer_.data(), buffer_.size(), offset);
    if (got < 0) return std::unexpected(os_error_text(errno));
    // sample_count_ was bounded by the file size at open, so a short read here means the file is
    // now shorter than it was then.
    if (static_cast<std::size_t>(got) < buffer_.size()) return std::unexpected("the file ended inside its data chunk");

    if (width == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            // Unsigned 8-bit samples centre on 128: 0 becomes -128, 128 becomes 0 and 255 becomes
            // 127.
            out[i] = static_cast<std::int16_t>(static_cast<int>(buffer_[i]) - kUnsigned8BitZero);
        }
    } else {
        // 9- to 16-bit samples are taken as the stored little-endian 16-bit value, reinterpreted
        // as signed.
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(get_u16(&buffer_[2 * i]));
    }
    // Advancing only after a full read keeps samples_read_ in step with the offset the next call
    // computes.
    samples_read_ += count;
    return count;
}

}  // namespace pallorin
