/*
 * Checks WavWriter, which creates a WAV file with zero sizes in its header and buffers 16-bit
 * samples before they reach the file. It patches the RIFF and data sizes on refresh_header and
 * finalize. Also checked are wav_header and patch_wav_sizes_raw, which writes the two sizes
 * straight to a descriptor. Each test gets a fresh temporary folder from the fixture and reads the
 * file back byte by byte. This covers sizes and sample order, refused creation, and a write cut
 * short by a file size limit.
 */
#include "common/wav_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pallorin {
namespace {

namespace fs = std::filesystem;

class WavWriterTest : public testing::Test {
protected:
    // mkdtemp replaces the X's in the pattern in place, so the string names the created folder
    // only once the call has succeeded.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pallorin-wav-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    // Removes the folder and every file the test wrote in it.
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::uint8_t> read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Reads a little-endian 32-bit field. The top byte is widened to 32 bits first, so shifting it
    // by 24 cannot overflow an int.
    static std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    }

    fs::path folder_;
};

TEST_F(WavWriterTest, HeaderBytesForMonoAndStereo) {
    const auto mono = wav_header(WavFormat{1, 16000, 16}, 0, 0);
    // Sizes of 0 were passed in, so both size fields, at offsets 4 and 40, are zero in the
    // expected bytes.
    const std::uint8_t want_mono[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                        16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                                        2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(mono.begin(), mono.end(), want_mono));
    // For 2 channels of 16-bit samples at 16000 Hz, the byte rate is 16000 × 2 × 2 = 64000 and the
    // block align is 4. The RIFF size 436 is the data size 400 plus 36.
    const auto stereo = wav_header(WavFormat{2, 16000, 16}, 400, 436);
    EXPECT_EQ(stereo[22], 2);
    EXPECT_EQ(u32_at({stereo.begin(), stereo.end()}, 28), 64000u);  // byte rate
    EXPECT_EQ(stereo[32], 4);                                         // block align
    EXPECT_EQ(u32_at({stereo.begin(), stereo.end()}, 4), 436u);
    EXPECT_EQ(u32_at({stereo.begin(), stereo.end()}, 40), 400u);
}

TEST_F(WavWriterTest, SizesStayZeroUntilRefreshedOrFinished) {
    const fs::path path = folder_ / "a.wav";
    auto writer = WavWriter::create(path, WavFormat{2, 16000, 16}, WavCreate::Exclusive);
    ASSERT_TRUE(writer) << writer.error();
    // Four samples in stereo are two frames, or 8 bytes, so after the refresh the data size is 8
    // and the RIFF size is 8 + 36 = 44.
    const std::int16_t frames[] = {1, -1, 32767, -32768};
    ASSERT_TRUE(writer->write_samples(frames));
    auto bytes = read(path);
    ASSERT_EQ(bytes.size(), 44u);  // still in the write buffer
    EXPECT_EQ(u32_at(bytes, 4), 0u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);

    // refresh_header pushes the buffered samples to the file and also patches the sizes, so the
    // file grows to 52 bytes.
    ASSERT_TRUE(writer->refresh_header());
    bytes = read(path);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(u32_at(bytes, 4), 44u);
    EXPECT_EQ(u32_at(bytes, 40), 8u);

    ASSERT_TRUE(writer->write_samples(frames));
    // finalize flushes the second 8 bytes, patches the sizes for 16 bytes of data and closes the
    // writer.
    ASSERT_TRUE(writer->finalize());
    EXPECT_FALSE(writer->is_open());
    bytes = read(path);
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(u32_at(bytes, 4), 52u);
    EXPECT_EQ(u32_at(bytes, 40), 16u);
    const std::vector<std::uint8_t> samples(bytes.begin() + 44, bytes.begin() + 52);
    // Samples are stored little-endian: 1 as 01 00, -1 as FF FF, 32767 as FF 7F and -32768 as 00
    // 80.
    EXPECT_EQ(samples, (std::vector<std::uint8_t>{1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
    EXPECT_TRUE(writer->finalize());  // a second finish does nothing
}

TEST_F(WavWriterTest, BufferedWritesAcrossManyFlushes) {
    const fs::path path = folder_ / "long.wav";
    auto writer = WavWriter::create(path, WavFormat{1, 16000, 16}, WavCreate::Truncate);
    ASSERT_TRUE(writer);
    std::vector<std::int16_t> samples(20000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
    ASSERT_TRUE(writer->write_samples(samples));
    // data_bytes counts 2 bytes per mono sample, 40000 here, before finalize has pushed everything
    // to the file. The last sample's two bytes must then sit at the file's end.
    EXPECT_EQ(writer->data_bytes(), 40000u);
    ASSERT_TRUE(writer->finalize());
    const auto bytes = read(path);
    ASSERT_EQ(bytes.size(), 40044u);
    EXPECT_EQ(u32_at(bytes, 40), 40000u);
    EXPECT_EQ(bytes[44 + 2 * 19999], static_cast<std::uint8_t>(19999 & 0xFF));
    EXPECT_EQ(bytes[44 + 2 * 19999 + 1], static_cast<std::uint8_t>(19999 >> 8));
}

// Pieces of any size, across the buffer's borders, reach the file whole and in order.
TEST_F(WavWriterTest, PiecesOfEverySizeReachTheFileInOrder) {
    const fs::path path = folder_ / "pieces.wav";
    auto writer = WavWriter::create(path, WavFormat{2, 16000, 16}, WavCreate::Truncate);
    ASSERT_TRUE(writer);
    std::vector<std::int16_t> samples;
    // Casting wraps the products over the 16-bit range, so a piece dropped, repeated or out of
    // order would show in the byte comparison.
    for (int i = 0; i < 30000; ++i) samples.push_back(static_cast<std::int16_t>(i * 7919 - 32768));
    std::size_t at = 0;
    // The sizes add up to 30000 and fall on both sides of multiples of 4096. They include an empty
    // piece and pieces of odd length, which in stereo split a frame across two calls.
    for (const std::size_t size : {1u, 4095u, 1u, 4096u, 4097u, 0u, 3u, 8192u, 9515u}) {
        ASSERT_TRUE(writer->write_samples(std::span<const std::int16_t>(samples).subspan(at, size)));
        at += size;
    }
    ASSERT_EQ(at, samples.size());
    EXPECT_EQ(writer->data_bytes(), 60000u);
    ASSERT_TRUE(writer->finalize());
    const auto bytes = read(path);
    ASSERT_EQ(bytes.size(), 60044u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        ASSERT_EQ(bytes[44 + 2 * i], static_cast<std::uint8_t>(u & 0xFF)) << i;
        ASSERT_EQ(bytes[44 + 2 * i + 1], static_cast<std::uint8_t>(u >> 8)) << i;
    }
}

TEST_F(WavWriterTest, ExclusiveCreationRefusesExistingFilesAndLinks) {
    const fs::path existing = folder_ / "taken.wav";
    std::ofstream(existing) << "keep me";
    auto refused = WavWriter::create(existing, WavFormat{}, WavCreate::Exclusive);
    ASSERT_FALSE(refused);
    // The error text carries the system message with its errno value, and the existing file keeps
    // its 7 bytes.
    EXPECT_EQ(refused.error(), "File exists (os error 17)");
    EXPECT_EQ(fs::file_size(existing), 7u);

    const fs::path target = folder_ / "target.wav";
    const fs::path link = folder_ / "link.wav";
    // The link points at a name that does not exist yet. Exclusive creation must refuse the link
    // rather than follow it and create the target.
    fs::create_symlink(target, link);
    EXPECT_FALSE(WavWriter::create(link, WavFormat{}, WavCreate::Exclusive));
    EXPECT_FALSE(fs::exists(target));

    auto missing_folder = WavWriter::create(folder_ / "no" / "x.wav", WavFormat{}, WavCreate::Exclusive);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");

    // Truncate mode reuses the existing path, and a writer finished with no samples leaves only
    // the 44-byte header.
    auto truncated = WavWriter::create(existing, WavFormat{}, WavCreate::Truncate);
    ASSERT_TRUE(truncated);
    ASSERT_TRUE(truncated->finalize());
    EXPECT_EQ(fs::file_size(existing), 44u);
}

TEST_F(WavWriterTest, AFailedWriteLeavesAHeaderForTheFramesThatReachedTheFile) {
    // A file size limit cuts the first flush of the write buffer short.
    ASSERT_NE(std::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t previous = limit.rlim_cur;
    limit.rlim_cur = 4099;  // 44 header bytes and 4055 of samples: 1013 whole stereo frames
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const fs::path path = folder_ / "cut.wav";
    auto writer = WavWriter::create(path, WavFormat{2, 16000, 16}, WavCreate::Exclusive);
    ASSERT_TRUE(writer);
    const std::vector<std::int16_t> samples(8000, 100);
    auto written = writer->write_samples(samples);
    auto finished = writer->finalize();
    // The limit is restored before any assertion, since a failing ASSERT returns at once and would
    // leave later file writes in the process capped.
    limit.rlim_cur = previous;
    setrlimit(RLIMIT_FSIZE, &limit);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "File too large (os error 27)");
    EXPECT_TRUE(finished);  // the buffer was already given up; the header fits
    const auto bytes = read(path);
    ASSERT_EQ(bytes.size(), 4099u);
    // Of the 4055 sample bytes that reached the file, 1013 whole 4-byte frames make 4052, and the
    // RIFF size is 4052 + 36 = 4088. The three bytes of the partial frame remain in the 4099-byte
    // file.
    EXPECT_EQ(u32_at(bytes, 40), 4052u);
    EXPECT_EQ(u32_at(bytes, 4), 4088u);
}

TEST_F(WavWriterTest, RawPatchCapsAtTheLargestDataSize) {
    const fs::path path = folder_ / "raw.wav";
    auto writer = WavWriter::create(path, WavFormat{}, WavCreate::Exclusive);
    ASSERT_TRUE(writer);
    // A data size of 1234 gives a RIFF size of 1234 + 36 = 1270.
    EXPECT_TRUE(patch_wav_sizes_raw(writer->fd(), 1234));
    auto bytes = read(path);
    EXPECT_EQ(u32_at(bytes, 4), 1270u);
    EXPECT_EQ(u32_at(bytes, 40), 1234u);
    // A data size of 2^40 cannot fit. The RIFF size is capped at the largest 32-bit value and the
    // data size at that value less 36, keeping the two fields 36 apart.
    patch_wav_sizes_raw(writer->fd(), 1ull << 40);
    bytes = read(path);
    EXPECT_EQ(u32_at(bytes, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(bytes, 40), 0xFFFFFFFFu - 36);
}

// A write that fails is reported, so that nobody takes a stale header for a patched one.
TEST_F(WavWriterTest, RawPatchReportsAWriteThatFails) {
    const fs::path path = folder_ / "read-only.wav";
    ASSERT_TRUE(WavWriter::create(path, WavFormat{}, WavCreate::Exclusive));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // errno is cleared first, so the EBADF seen afterwards comes from this call. A descriptor
    // opened read-only cannot be written.
    errno = 0;
    EXPECT_FALSE(patch_wav_sizes_raw(fd, 1234));
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
    // An invalid descriptor is refused too, and the data size on disk stays the 0 written at
    // creation.
    EXPECT_FALSE(patch_wav_sizes_raw(-1, 1234));
    EXPECT_EQ(u32_at(read(path), 40), 0u);
}

}  // namespace
}  // namespace pallorin
