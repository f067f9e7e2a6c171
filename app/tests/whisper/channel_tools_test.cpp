/*
 * These tests cover the WAV channel tools. open_recording reports a recording's header as a
 * WavShape. extract_channel writes one channel as a 16-bit mono WAV and answers that channel's
 * peak absolute sample. mean_level averages absolute samples over every channel and answers 0
 * whenever the source can't be read as integer samples. Errors caused by the source carry the
 * prefix "Couldn't read the recording: ", while errors at the target are the bare OS message.
 * read_channel_file checks every output header against the file's real size, so stale or missing
 * bytes fail the test. Each test gets a fresh temporary folder from the fixture.
 */
#include "whisper/channel_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/small_disk.hpp"
#include "common/testing/stray_fifo.hpp"
#include "wav_fixture.hpp"

namespace pallorin {
namespace {

using test::fmt_body;
using test::get_u16;
using test::get_u32;
using test::riff;
using test::simple_wav;

// Checks the 44-byte mono header field by field and answers the samples after it.
std::vector<std::int16_t> read_channel_file(const std::filesystem::path& file, std::uint32_t rate) {
    // The helper answers its samples after every header field has been checked.
    const std::string bytes = test::read_bytes(file);
    EXPECT_GE(bytes.size(), 44u);
    // Too short a file records a failure and returns early, so the offset reads below never go
    // past the end.
    if (bytes.size() < 44) return {};
    const std::uint32_t data = static_cast<std::uint32_t>(bytes.size() - 44);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its first 8 bytes: "WAVE" (4), the fmt chunk (8 + 16)
    // and the data chunk header (8), which is 36, plus the samples.
    EXPECT_EQ(get_u32(bytes, 4), 36 + data);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(get_u32(bytes, 16), 16u);
    // Format 1 is integer PCM, and channel count 1 means mono.
    EXPECT_EQ(get_u16(bytes, 20), 1u);
    EXPECT_EQ(get_u16(bytes, 22), 1u);
    EXPECT_EQ(get_u32(bytes, 24), rate);
    // For mono 16-bit audio, the byte rate is the rate times 2 and the block align is 2.
    EXPECT_EQ(get_u32(bytes, 28), rate * 2);
    EXPECT_EQ(get_u16(bytes, 32), 2u);
    EXPECT_EQ(get_u16(bytes, 34), 16u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(get_u32(bytes, 40), data);
    std::vector<std::int16_t> samples;
    // The test at + 1 < size ignores an odd trailing byte. The cast to int16 turns 0x8000 back
    // into -32768.
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) samples.push_back(static_cast<std::int16_t>(get_u16(bytes, at)));
    return samples;
}

class ChannelToolsTest : public ::testing::Test {
protected:
    test::TempFolder folder;
};

TEST_F(ChannelToolsTest, OpenRecordingReportsTheHeader) {
    const auto stereo = folder.write("s.wav", simple_wav(2, 16000, {1, 2}));
    auto format = open_recording(stereo);
    ASSERT_TRUE(format) << format.error();
    // Format code 1 (PCM from simple_wav) reads as Integer, and code 3 reads as Float. fmt_body
    // takes format, channels, rate and bits, in that order.
    EXPECT_EQ(*format, (WavShape{2, 16000, 16, WavSampleKind::Integer}));

    const auto floats = folder.write("f.wav", riff({{"fmt ", fmt_body(3, 1, 48000, 32)}, {"data", std::string(8, '\0')}}));
    auto float_format = open_recording(floats);
    ASSERT_TRUE(float_format) << float_format.error();
    EXPECT_EQ(*float_format, (WavShape{1, 48000, 32, WavSampleKind::Float}));
}

TEST_F(ChannelToolsTest, OpenRecordingWrapsTheReadersError) {
    auto missing = open_recording(folder.path() / "none.wav");
    ASSERT_FALSE(missing);
    // The reader's own message follows the prefix, and OS errors end in "(os error N)".
    EXPECT_EQ(missing.error(), "Couldn't read the recording: No such file or directory (os error 2)");
    auto text = open_recording(folder.write("t.wav", "just text"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Couldn't read the recording: not a WAV file (no RIFF header)");
}

// An ordinary read of a FIFO with no writer blocks, and /dev/zero never ends. All three tools must
// therefore fail on the path's type alone, and mean_level answers 0.
TEST_F(ChannelToolsTest, ARecordingThatIsNoRegularFileIsRefusedAtOnce) {
    test_support::StrayFifo fifo(folder.path() / "fifo.wav");
    for (const std::filesystem::path& path : {fifo.path(), std::filesystem::path("/dev/zero")}) {
        auto format = open_recording(path);
        ASSERT_FALSE(format) << path;
        EXPECT_EQ(format.error(), "Couldn't read the recording: not a regular file") << path;
        auto copied = extract_channel(path, folder.path() / "out.wav", 0);
        ASSERT_FALSE(copied) << path;
        EXPECT_EQ(copied.error(), "Couldn't read the recording: not a regular file") << path;
        EXPECT_EQ(mean_level(path), 0u) << path;
    }
}

TEST_F(ChannelToolsTest, ExtractsOneSamplePerFrame) {
    const std::vector<std::int16_t> stereo = {10, -20, 11, -21};
    const std::vector<std::int16_t> odd_stereo = {10, -20, 11, -21, 12};
    const std::vector<std::int16_t> mono = {5, -6, 7};
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::vector<std::int16_t> samples;
        std::size_t index;
        std::vector<std::int16_t> want;
        std::uint16_t peak;
    };
    // An index beyond the channels takes the last channel, and mono copies whatever the index. A
    // short last frame gives 0 when it lacks the chosen sample and the sample itself when present:
    // with three channels, {1,2,3,4,5} at index 1 gives 2 and 5. The peak counts -32768 as 32767.
    // The same target is overwritten by every case.
    const Case cases[] = {
        {"left of stereo", 2, stereo, 0, {10, 11}, 11},
        {"right of stereo", 2, stereo, 1, {-20, -21}, 21},
        {"index beyond the channels takes the last", 2, stereo, 5, {-20, -21}, 21},
        {"mono with index 1 is a copy", 1, mono, 1, {5, -6, 7}, 7},
        {"short last frame without the right sample", 2, odd_stereo, 1, {-20, -21, 0}, 21},
        {"short last frame with the left sample", 2, odd_stereo, 0, {10, 11, 12}, 12},
        {"three channels, short last frame holding the middle", 3, {1, 2, 3, 4, 5}, 1, {2, 5}, 5},
        {"-32768 counts as 32767 in the peak", 2, {-32768, 0, 32767, 0}, 0, {-32768, 32767}, 32767},
        {"only -32768", 1, {-32768, -32768}, 0, {-32768, -32768}, 32767},
        {"empty data chunk", 2, {}, 1, {}, 0},
    };
    for (const auto& c : cases) {
        const auto source = folder.write("source.wav", simple_wav(c.channels, 22050, c.samples));
        const auto target = folder.path() / "channel.wav";
        auto peak = extract_channel(source, target, c.index);
        ASSERT_TRUE(peak) << c.name << ": " << peak.error();
        EXPECT_EQ(*peak, c.peak) << c.name;
        EXPECT_EQ(read_channel_file(target, 22050), c.want) << c.name;
    }
}

TEST_F(ChannelToolsTest, ExtractsAcrossReadsAndTruncatesAnOldTarget) {
    // Three channels and more samples than one read takes, so frames straddle the reads.
    std::vector<std::int16_t> samples;
    // Samples run from -15000 to 15010. 60002 samples make 20000 full frames plus one frame of two
    // samples.
    for (int i = 0; i < 3 * 20000 + 2; ++i) samples.push_back(static_cast<std::int16_t>(i % 30011 - 15000));
    const auto source = folder.write("long.wav", simple_wav(3, 16000, samples));
    // The stale 500000 bytes would break the header size check unless extract_channel truncates
    // the target.
    const auto target = folder.write("old.wav", std::string(500000, 'x'));

    auto peak = extract_channel(source, target, 2);
    ASSERT_TRUE(peak) << peak.error();
    std::vector<std::int16_t> want;
    for (std::size_t i = 2; i < samples.size(); i += 3) want.push_back(samples[i]);
    want.push_back(0);  // the last frame holds two samples
    EXPECT_EQ(read_channel_file(target, 16000), want);
    std::uint16_t want_peak = 0;
    for (const std::int16_t s : want) want_peak = std::max<std::uint16_t>(want_peak, static_cast<std::uint16_t>(std::abs(s)));
    EXPECT_EQ(*peak, want_peak);
    // This makes sure the peak comparison is not won by a near-silent channel.
    EXPECT_GT(want_peak, 15000);
}

TEST_F(ChannelToolsTest, ReadsEightBitSourcesAsWidenedSamples) {
    // The data is unsigned 8-bit stereo. The left samples 0x00 and 0xFF widen as value minus 128,
    // giving -128 and 127, without scaling to the 16-bit range. So the peak here is 128, unlike
    // the 32767 clamp for 16-bit -32768.
    const auto source = folder.write("u8.wav", riff({{"fmt ", fmt_body(1, 2, 8000, 8)}, {"data", std::string("\x00\x80\xFF\x01", 4)}}));
    const auto target = folder.path() / "u8-left.wav";
    auto peak = extract_channel(source, target, 0);
    ASSERT_TRUE(peak) << peak.error();
    EXPECT_EQ(*peak, 128);
    EXPECT_EQ(read_channel_file(target, 8000), (std::vector<std::int16_t>{-128, 127}));
}

TEST_F(ChannelToolsTest, ExtractFailures) {
    const auto target = folder.path() / "out.wav";

    auto missing = extract_channel(folder.path() / "none.wav", target, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Couldn't read the recording: No such file or directory (os error 2)");
    // A failure at the source creates no target.
    EXPECT_FALSE(std::filesystem::exists(target));

    // A header with rate 0 is refused before anything is written.
    const auto zero_rate = folder.write("zero.wav", simple_wav(2, 0, {1, 2, 3, 4}));
    auto zero = extract_channel(zero_rate, target, 1);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Couldn't read the recording: the WAV header gives a sample rate of 0");
    EXPECT_FALSE(std::filesystem::exists(target));

    const auto good = folder.write("good.wav", simple_wav(2, 16000, {1, 2}));
    auto no_folder = extract_channel(good, folder.path() / "no" / "such" / "folder.wav", 0);
    ASSERT_FALSE(no_folder);
    // Failures at the target path carry no "Couldn't read the recording" prefix.
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");

    auto into_folder = extract_channel(good, folder.path(), 0);
    ASSERT_FALSE(into_folder);
    EXPECT_EQ(into_folder.error(), "Is a directory (os error 21)");

    // Samples that are not 16-bit integers fail after the target was created; it stays.
    const auto floats = folder.write("f.wav", riff({{"fmt ", fmt_body(3, 2, 16000, 32)}, {"data", std::string(16, '\0')}}));
    auto float_result = extract_channel(floats, target, 0);
    ASSERT_FALSE(float_result);
    EXPECT_EQ(float_result.error(), "floating-point samples can't be read as 16-bit integers");
    // The target was already created, so it stays as a valid header with zero samples.
    EXPECT_TRUE(read_channel_file(target, 16000).empty());  // a finished file of no samples

    const auto wide = folder.write("w.wav", riff({{"fmt ", fmt_body(1, 1, 16000, 24)}, {"data", std::string(9, '\0')}}));
    auto wide_result = extract_channel(wide, target, 0);
    ASSERT_FALSE(wide_result);
    EXPECT_EQ(wide_result.error(), "24-bit samples can't be read as 16-bit integers");
}

// The disk fills while the channel is written: the target keeps what reached it, with a header
// that says so, instead of sizes of 0 that make it an empty recording.
TEST_F(ChannelToolsTest, AFullDiskLeavesAFinishedTargetOfWhatWasWritten) {
    // The disk holds 256 KiB. The left channel of 300,000 frames needs about 600,000 bytes, so
    // writing must run out partway through.
    auto disk = test_support::SmallDisk::mount(256 * 1024);
    if (!disk) GTEST_SKIP() << "no right to mount a small disk here";
    std::vector<std::int16_t> samples(2 * 300'000);
    // Even slots follow i % 1009 and odd slots follow -(i % 977), so a sample taken from the wrong
    // channel or frame shows up at once.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 2 ? -(i % 977) : i % 1009);
    const auto source = folder.write("big.wav", simple_wav(2, 16000, samples));
    const auto target = *disk / "mic.wav";

    auto result = extract_channel(source, target, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No space left on device (os error 28)");
    const auto written = read_channel_file(target, 16000);
    ASSERT_FALSE(written.empty());
    // The partial file must be an exact prefix of the left channel, and read_channel_file confirms
    // its header matches its real length.
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], samples[2 * i]) << i;
}

TEST_F(ChannelToolsTest, MeanLevelOfEveryChannel) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t want;
    };
    // The mean is rounded down: (100 + 300 + 0 + 7) / 4 = 101.75 gives 101. Here -32768 counts as
    // 32768, unlike the peak. In 8-bit, 0x00 and 0xFF give (128 + 127) / 2 = 127. A data size past
    // the end of the file reads only the two samples present: (40 + 60) / 2 = 50.
    const Case cases[] = {
        {"rounded down", simple_wav(2, 16000, {100, -300, 0, 7}), 101},
        {"only -32768", simple_wav(1, 16000, {-32768, -32768, -32768}), 32768},
        {"full scale both ways", simple_wav(1, 16000, {-32768, 32767}), 32767},
        {"empty data chunk", simple_wav(2, 16000, {}), 0},
        {"eight-bit", riff({{"fmt ", fmt_body(1, 1, 8000, 8)}, {"data", std::string("\x00\xFF", 2)}}), 127},
        {"float samples", riff({{"fmt ", fmt_body(3, 1, 16000, 32)}, {"data", std::string(8, '\x40')}}), 0},
        {"not a WAV", "nothing here", 0},
        {"data size beyond the file", riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", test::pcm16({40, -60}), 0xFFFFFFFF}}), 50},
    };
    for (const auto& c : cases) EXPECT_EQ(mean_level(folder.write("m.wav", c.bytes)), c.want) << c.name;
    // A missing file and a directory both measure 0 rather than failing.
    EXPECT_EQ(mean_level(folder.path() / "missing.wav"), 0u);
    EXPECT_EQ(mean_level(folder.path()), 0u);
}

TEST_F(ChannelToolsTest, AChannelFileMeasuresLikeItsChannel) {
    // Frames alternate as (1000, 3) and (-1000, -3). The mic channel therefore measures 1000 and
    // the system channel 3, and the output header reads back as mono 16-bit integer at the source
    // rate.
    const auto source = folder.write("rec.wav", simple_wav(2, 16000, {1000, 3, -1000, -3, 1000, 3}));
    const auto mic = folder.path() / "mic.wav";
    const auto system = folder.path() / "system.wav";
    ASSERT_TRUE(extract_channel(source, mic, 0));
    ASSERT_TRUE(extract_channel(source, system, 1));
    EXPECT_EQ(mean_level(mic), 1000u);
    EXPECT_EQ(mean_level(system), 3u);
    EXPECT_EQ(open_recording(mic).value(), (WavShape{1, 16000, 16, WavSampleKind::Integer}));
}

}  // namespace
}  // namespace pallorin
