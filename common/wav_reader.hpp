#pragma once
// The one reader of WAV files. It walks the RIFF chunks to "fmt " and "data", passing over any
// other chunk (LIST, JUNK, fact, ...) and the pad byte after an odd-sized one, and streams the
// samples of the data chunk. A data size beyond the end of the file (a writer that stopped before
// it could fill the size in) is cut to what the file holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pallorin {

enum class WavSampleKind { Integer, Float };

// The format a WAV header states.
struct WavShape {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    WavSampleKind kind = WavSampleKind::Integer;

    bool operator==(const WavShape&) const = default;
};

class WavReader {
public:
    // Reads and checks the header; the error is the system's text for a file that cannot be
    // opened or read, else a short description of what is wrong with it. Anything but a regular
    // file (a FIFO, a device) is refused without waiting on it.
    static std::expected<WavReader, std::string> open(const std::filesystem::path& path);

    WavReader(WavReader&& other) noexcept;
    WavReader& operator=(WavReader&& other) noexcept;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    ~WavReader();

    const WavShape& shape() const { return shape_; }
    // Sample values in the data chunk, all channels together; a partial last value is not counted.
    std::uint64_t sample_count() const { return sample_count_; }
    std::uint64_t samples_left() const { return sample_count_ - samples_read_; }
    // True when the header states a data chunk longer than the file holds: a writer that did
    // not get all of it onto the disk. sample_count() then counts only what is there.
    bool data_cut_short() const { return cut_short_; }

    // Fills `out` with the next samples as signed 16-bit integers and answers how many it read,
    // 0 at the end. 8-bit samples are widened (128 becomes 0); wider integer samples and
    // floating-point samples cannot be read this way and give an error.
    std::expected<std::size_t, std::string> read_i16(std::span<std::int16_t> out);

private:
    WavReader(int fd, WavShape shape, std::uint64_t data_offset, std::uint64_t sample_count);

    int fd_ = -1;
    WavShape shape_;
    std::uint64_t data_offset_ = 0;
    std::uint64_t sample_count_ = 0;
    bool cut_short_ = false;
    std::uint64_t samples_read_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace pallorin
