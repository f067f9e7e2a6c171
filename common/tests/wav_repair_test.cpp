/*
 * Checks repair_wav_sizes, which rewrites the size fields of a WAV file left by an interrupted
 * writer. Afterwards the sizes describe only the whole frames on disk, any partial frame is cut
 * off, and the frame count, duration and format are reported. The cut-off files are built with
 * wav_header, and each repaired file is reopened with WavReader to show that it reads back
 * complete. Files too short, not WAV or not 16-bit, and links, folders and missing paths, must be
 * refused and left as they were.
 */
#include "common/wav_repair.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/testing/temp_folder.hpp"
#include "common/wav_reader.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian 32-bit field. The top byte is widened before its shift by 24, so a byte of
// 128 or more cannot shift into the sign bit of an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A file as a writer that was cut off leaves it: the header with the sizes it last wrote, then
// `data` bytes of samples counting up.
void write_cut_off(const fs::path& path, WavFormat format, std::uint32_t stated_data, std::size_t data) {
    // The stated RIFF size is the data size plus 36, the header's 44 bytes less the 8 up to and
    // including the RIFF size field.
    const auto header = wav_header(format, stated_data, stated_data + 36);
    std::vector<std::uint8_t> file(header.begin(), header.end());
    // Sample bytes count up modulo 256, so any change to them during repair shows in the
    // comparison below.
    for (std::size_t i = 0; i < data; ++i) file.push_back(static_cast<std::uint8_t>(i));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
}

TEST(RepairWavSizes, SizesDescribeTheWholeFramesOnDisk) {
    const WavFormat mono{1, 16000, 16};
    const WavFormat stereo{2, 16000, 16};
    struct Case {
        const char* name;
        WavFormat format;
        std::uint32_t stated;  // what the header said
        std::size_t data;      // sample bytes on disk
        std::uint64_t frames;
        std::uint64_t duration_ms;
    };
    // A 16-bit frame is 2 bytes per channel. 48000 mono bytes give 24000 frames, or 1500 ms at
    // 16000 Hz. 64003 stereo bytes give 16000 frames and drop 3. A stated 1000000 gives way to the
    // 6400 bytes on disk, which are 1600 frames. 30 bytes give 15 frames, 15/16 ms, truncated to
    // 0.
    const Case cases[] = {
        {"killed before the first refresh", mono, 0, 32000, 16000, 1000},
        {"stale size from the last refresh", mono, 16000, 48000, 24000, 1500},
        {"header only", mono, 0, 0, 0, 0},
        {"odd byte count cuts the partial sample", mono, 0, 32001, 16000, 1000},
        {"stereo with a partial frame of three bytes", stereo, 0, 64003, 16000, 1000},
        {"a size beyond the end of the file", stereo, 1000000, 6400, 1600, 100},
        {"less than a millisecond", mono, 0, 30, 15, 0},
    };
    TempFolder folder("pallorin-wav-repair");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / "cut.wav";
        write_cut_off(path, c.format, c.stated, c.data);
        const auto before = bytes_of(path);

        auto repaired = repair_wav_sizes(path);
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_EQ(repaired->frames, c.frames);
        EXPECT_EQ(repaired->duration_ms, c.duration_ms);
        EXPECT_EQ(repaired->format.channels, c.format.channels);

        const auto after = bytes_of(path);
        // Assumes 16-bit samples, as every case uses. The file must end right after the last whole
        // frame, with a RIFF size of the file size less 8 and a data size equal to the kept bytes.
        const std::uint64_t data_bytes = c.frames * c.format.channels * 2;
        ASSERT_EQ(after.size(), kWavHeaderBytes + data_bytes);
        EXPECT_EQ(u32_at(after, 4), after.size() - 8);
        EXPECT_EQ(u32_at(after, 40), data_bytes);
        // The samples themselves are untouched.
        EXPECT_TRUE(std::equal(after.begin() + kWavHeaderBytes, after.end(), before.begin() + kWavHeaderBytes));
        // A reader must find every kept sample and no gap between the stated and the actual data.
        auto reader = WavReader::open(path);
        ASSERT_TRUE(reader) << reader.error();
        EXPECT_EQ(reader->sample_count(), c.frames * c.format.channels);
        EXPECT_FALSE(reader->data_cut_short());
    }
}

TEST(RepairWavSizes, RefusesWhatIsNoRecordingOfOurs) {
    TempFolder folder("pallorin-wav-repair");
    struct Case {
        const char* name;
        std::string content;
    };
    // The 8-bit case has a well-formed header, so its refusal rests on the sample width and not
    // only on the header's shape.
    const Case cases[] = {
        {"shorter than a header", "RIFF\x24\0\0\0WAVE"},
        {"text", std::string(100, 'x')},
        {"8-bit samples", [] {
             auto h = wav_header(WavFormat{1, 16000, 8}, 0, 36);
             return std::string(h.begin(), h.end()) + "abcd";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / "other.wav";
        std::ofstream(path, std::ios::binary) << c.content;
        EXPECT_FALSE(repair_wav_sizes(path));
        EXPECT_EQ(fs::file_size(path), c.content.size()) << "a refused file is left as it was";
    }

    // This file is built like the cut-off recordings above, so the refusal of the link comes from
    // the path being a link, not from what it points to.
    write_cut_off(folder / "real.wav", WavFormat{}, 0, 64);
    fs::create_symlink(folder / "real.wav", folder / "link.wav");
    EXPECT_FALSE(repair_wav_sizes(folder / "link.wav"));
    fs::create_directory(folder / "folder.wav");
    EXPECT_FALSE(repair_wav_sizes(folder / "folder.wav"));
    EXPECT_FALSE(repair_wav_sizes(folder / "missing.wav"));
}

}  // namespace
}  // namespace pallorin
