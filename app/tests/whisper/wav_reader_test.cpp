/*
 * Checks WavReader, which opens a WAV file, walks its RIFF chunks to the format and the data, and
 * hands out samples as 16-bit integers through repeated read_i16 calls. Each test writes bytes
 * built by the wav_fixture helpers into a temporary folder, so a file holds exactly the oddity it
 * is about. It then opens the file and compares the shape, sample count, samples or error text.
 * Refusals are compared by exact message, so a message changed in the reader must change here too.
 */
#include "common/wav_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/stray_fifo.hpp"
#include "wav_fixture.hpp"

namespace pallorin {
namespace {

using test::Chunk;
using test::fmt_body;
using test::pcm16;
using test::riff;

// Calls read_i16 until it reports 0 samples, appending only as many as it reports each time. An
// error fails the test and returns what was read so far.
std::vector<std::int16_t> read_all(WavReader& reader) {
    std::vector<std::int16_t> all;
    std::vector<std::int16_t> buffer(3);  // small, so reads end inside frames
    for (;;) {
        auto got = reader.read_i16(buffer);
        EXPECT_TRUE(got.has_value()) << got.error();
        if (!got || *got == 0) return all;
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

// Each test gets a fresh fixture and with it its own temporary folder, written through its write
// helper.
class WavReaderTest : public ::testing::Test {
protected:
    test::TempFolder folder;
};

// Two channels with five samples: sample_count counts single samples rather than frames, and all
// five come back, the half frame at the end included.
TEST_F(WavReaderTest, ReadsTheFormatAndSamples) {
    const auto file = folder.write("a.wav", test::simple_wav(2, 16000, {1, -2, 32767, -32768, 5}));
    auto reader = WavReader::open(file);
    ASSERT_TRUE(reader) << reader.error();
    // The expected shape is channels, sample rate, bits per sample, then sample kind.
    EXPECT_EQ(reader->shape(), (WavShape{2, 16000, 16, WavSampleKind::Integer}));
    EXPECT_EQ(reader->sample_count(), 5u);
    EXPECT_EQ(read_all(*reader), (std::vector<std::int16_t>{1, -2, 32767, -32768, 5}));
}

// Unknown chunks must be skipped by their size plus the pad byte after an odd size. A fmt longer
// than 16 bytes must be accepted, a RIFF size of 0 and anything after the data ignored, and the
// sample kind taken from the sub-format of an extensible fmt.
TEST_F(WavReaderTest, WalksPastOtherChunksAndPadBytes) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<std::int16_t> samples = {7, -7, 300};
    const Case cases[] = {
        {"LIST and JUNK before fmt",
         riff({{"JUNK", std::string(28, '\0')}, {"LIST", std::string("INFOISFT\x05\0\0\0Lavf\0", 17)}, {"fmt ", fmt_body(1, 1, 8000, 16)},
               {"data", pcm16(samples)}})},
        {"odd-sized chunk with its pad byte between fmt and data",
         riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"LIST", std::string("abc")}, {"data", pcm16(samples)}})},
        {"a fact chunk and a longer fmt",
         riff({{"fmt ", fmt_body(1, 1, 8000, 16) + std::string("\0\0", 2)}, {"fact", std::string(4, '\x03')},
               {"data", pcm16(samples)}})},
        {"RIFF size 0, as a recording cut short leaves it",
         riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm16(samples)}}, 0)},
        {"chunks after the data chunk",
         riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm16(samples)}, {"LIST", std::string(9, 'x')}})},
        {"extensible fmt with PCM samples",
         riff({{"fmt ", test::extensible_fmt_body(1, 1, 8000, 16)}, {"data", pcm16(samples)}})},
    };
    for (const auto& c : cases) {
        const auto file = folder.write("walk.wav", c.bytes);
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << c.name << ": " << reader.error();
        EXPECT_EQ(reader->shape(), (WavShape{1, 8000, 16, WavSampleKind::Integer})) << c.name;
        EXPECT_EQ(read_all(*reader), samples) << c.name;
    }
}

// A declared data size is cut to the bytes present and then counted in whole samples. For example
// 10 declared bytes with 8 present give 4 samples. data_cut_short is set only when the declared
// size went past the file. A smaller declared size is taken as it is (4 bytes give 2 samples), and
// so is a trailing odd byte.
TEST_F(WavReaderTest, CutsADataSizeBeyondTheFileToWhatItHolds) {
    const std::vector<std::int16_t> samples = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t want_count;
        bool cut_short;
    };
    const Case cases[] = {
        {"size never filled in", riff({{"fmt ", fmt_body(1, 2, 16000, 16)}, {"data", pcm16(samples), 0xFFFFFFFF}}), 4, true},
        {"size a little too large", riff({{"fmt ", fmt_body(1, 2, 16000, 16)}, {"data", pcm16(samples), 10}}), 4, true},
        {"half a sample at the end", riff({{"fmt ", fmt_body(1, 2, 16000, 16)}, {"data", pcm16(samples) + "\x01"}}), 4, false},
        {"size smaller than the data", riff({{"fmt ", fmt_body(1, 2, 16000, 16)}, {"data", pcm16(samples), 4}}), 2, false},
        {"size 0, as a writer leaves it before its first refresh",
         riff({{"fmt ", fmt_body(1, 2, 16000, 16)}, {"data", pcm16(samples), 0}}), 0, false},
    };
    for (const auto& c : cases) {
        const auto file = folder.write("clamp.wav", c.bytes);
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << c.name << ": " << reader.error();
        EXPECT_EQ(reader->sample_count(), c.want_count) << c.name;
        EXPECT_EQ(reader->data_cut_short(), c.cut_short) << c.name;
        const auto all = read_all(*reader);
        EXPECT_EQ(all, std::vector<std::int16_t>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(c.want_count)))
            << c.name;
    }
}

TEST_F(WavReaderTest, RefusesWhatIsNoReadableWav) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    // RIFX replaces only the first four bytes of a valid file. A LIST chunk claiming 1000 bytes
    // sends the walk past the end, so the data chunk behind it is never found. A 16-bit float is
    // refused at open, unlike the 32- and 64-bit floats further down.
    const Case cases[] = {
        {"empty file", "", "not a WAV file (no RIFF header)"},
        {"text file", "hello, this is not audio at all", "not a WAV file (no RIFF header)"},
        {"big-endian RIFX", "RIFX" + riff({{"fmt ", fmt_body(1, 1, 8000, 16)}}).substr(4), "not a WAV file (no RIFF header)"},
        {"another RIFF form", std::string("RIFF\x04\0\0\0AVI ", 12), "not a WAV file (no WAVE form)"},
        {"no chunks", riff({}), "not a WAV file (no fmt chunk)"},
        {"no data chunk", riff({{"fmt ", fmt_body(1, 1, 8000, 16)}}), "the WAV file has no data chunk"},
        {"data size of a skipped chunk runs past the end",
         riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"LIST", "abcd", 1000}, {"data", pcm16({1})}}),
         "the WAV file has no data chunk"},
        {"data before fmt", riff({{"data", pcm16({1})}, {"fmt ", fmt_body(1, 1, 8000, 16)}}),
         "the data chunk comes before the fmt chunk"},
        {"short fmt", riff({{"fmt ", fmt_body(1, 1, 8000, 16).substr(0, 14)}, {"data", pcm16({1})}}),
         "the fmt chunk is too short"},
        {"fmt past the end", riff({{"fmt ", fmt_body(1, 1, 8000, 16), 400}}), "the fmt chunk runs past the end of the file"},
        {"ADPCM", riff({{"fmt ", fmt_body(2, 1, 8000, 4)}, {"data", "ab"}}), "unsupported WAV format (format tag 2)"},
        {"extensible without its extension", riff({{"fmt ", fmt_body(0xFFFE, 1, 8000, 16)}, {"data", "ab"}}),
         "the extensible fmt chunk is too short"},
        {"no channels", riff({{"fmt ", fmt_body(1, 0, 8000, 16)}, {"data", "ab"}}), "the WAV header gives 0 channels"},
        {"0-bit samples", riff({{"fmt ", fmt_body(1, 1, 8000, 0)}, {"data", "ab"}}), "unsupported sample size of 0 bits"},
        {"16-bit float", riff({{"fmt ", fmt_body(3, 1, 8000, 16)}, {"data", "ab"}}), "unsupported sample size of 16 bits"},
    };
    for (const auto& c : cases) {
        const auto file = folder.write("bad.wav", c.bytes);
        auto reader = WavReader::open(file);
        ASSERT_FALSE(reader) << c.name;
        EXPECT_EQ(reader.error(), c.want) << c.name;
    }
}

// A failed system open comes back as the system's message followed by its error number. A
// directory is refused this way too, not with the regular-file message.
TEST_F(WavReaderTest, AnswersTheSystemsTextForFilesItCannotOpen) {
    auto missing = WavReader::open(folder.path() / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto directory = WavReader::open(folder.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
}

// A FIFO and /dev/null must be refused with "not a regular file" before any read, since opening a
// FIFO for reading with no writer would wait. A symbolic link to a real recording is followed.
TEST_F(WavReaderTest, RefusesAnythingButARegularFileWithoutWaitingOnIt) {
    test_support::StrayFifo fifo(folder.path() / "fifo.wav");
    for (const std::filesystem::path& path : {fifo.path(), std::filesystem::path("/dev/null")}) {
        auto reader = WavReader::open(path);
        ASSERT_FALSE(reader) << path;
        EXPECT_EQ(reader.error(), "not a regular file") << path;
    }
    // A link to a recording is still read.
    const auto file = folder.write("real.wav", riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm16({7})}}));
    std::filesystem::create_symlink(file, folder.path() / "link.wav");
    auto linked = WavReader::open(folder.path() / "link.wav");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(read_all(*linked), (std::vector<std::int16_t>{7}));
}

TEST_F(WavReaderTest, WidensEightBitSamples) {
    // Each unsigned byte has 128 taken off with no scaling to the 16-bit range, so 0x80 gives 0,
    // 0xFF gives 127 and 0x7F gives -1.
    const auto file = folder.write("u8.wav", riff({{"fmt ", fmt_body(1, 1, 8000, 8)}, {"data", std::string("\x00\x80\xFF\x7F", 4)}}));
    auto reader = WavReader::open(file);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->shape().bits_per_sample, 8);
    EXPECT_EQ(read_all(*reader), (std::vector<std::int16_t>{-128, 0, 127, -1}));
}

// Wide and float formats open and report their true shape, but the first read_i16 fails. The
// message names the width for integers and only the kind for floats.
TEST_F(WavReaderTest, OpensButCannotReadWideOrFloatSamplesAsSixteenBit) {
    struct Case {
        const char* name;
        std::string fmt;
        WavShape shape;
        std::string want;
    };
    const Case cases[] = {
        {"24-bit", fmt_body(1, 1, 48000, 24), {1, 48000, 24, WavSampleKind::Integer}, "24-bit samples can't be read as 16-bit integers"},
        {"32-bit", fmt_body(1, 2, 48000, 32), {2, 48000, 32, WavSampleKind::Integer}, "32-bit samples can't be read as 16-bit integers"},
        {"float", fmt_body(3, 1, 44100, 32), {1, 44100, 32, WavSampleKind::Float}, "floating-point samples can't be read as 16-bit integers"},
        {"extensible float", test::extensible_fmt_body(3, 2, 44100, 64), {2, 44100, 64, WavSampleKind::Float},
         "floating-point samples can't be read as 16-bit integers"},
    };
    for (const auto& c : cases) {
        // 48 filler bytes, a whole number of frames for every width and channel count in the
        // table.
        const auto file = folder.write("wide.wav", riff({{"fmt ", c.fmt}, {"data", std::string(48, '\x11')}}));
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << c.name << ": " << reader.error();
        EXPECT_EQ(reader->shape(), c.shape) << c.name;
        std::vector<std::int16_t> buffer(16);
        auto got = reader->read_i16(buffer);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name;
    }
}

// The 44-byte header of simple_wav leaves 16 data bytes after truncation to 60, that is 8 of the
// 100 samples. The first read of 100 must still fail with this text rather than end quietly.
TEST_F(WavReaderTest, ReportsAFileThatShrankUnderIt) {
    const std::string bytes = test::simple_wav(1, 16000, std::vector<std::int16_t>(100, 9));
    const auto file = folder.write("shrink.wav", bytes);
    auto reader = WavReader::open(file);
    ASSERT_TRUE(reader) << reader.error();
    folder.write("shrink.wav", bytes.substr(0, 60));
    std::vector<std::int16_t> buffer(100);
    auto got = reader->read_i16(buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the file ended inside its data chunk");
}

}  // namespace
}  // namespace pallorin
