// convert_audio in-process: the three routes, their errors, and the sample arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "app/tests/support/scoped_env.hpp"
#include "common/testing/small_disk.hpp"
#include "common/wav_writer.hpp"
#include "import/audio_import.hpp"
#include "import/builtin_decoder.hpp"
#include "import_support.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

using testing::read_bytes;
using testing::read_wav;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;
using testing::write_script;

// The exact text a failed built-in decode returns; the tests compare whole error strings, so any
// change here must match the importer word for word.
constexpr const char* kDecodeText =
    "Pallorin couldn't decode that audio. WAV, MP3, M4A, AAC, OGG, and FLAC work without extra software.";
// Appended to kDecodeText only when an FFmpeg was found and also failed; the leading space joins
// the two sentences.
constexpr const char* kFfmpegNote = " FFmpeg is on this PC but couldn't convert that file.";

// The ASSERTs here return from this helper only, so the calling test keeps running with the
// failure already recorded.
void write_pcm_wav(const std::filesystem::path& path, WavFormat format, const std::vector<std::int16_t>& samples) {
    auto writer = WavWriter::create(path, format, WavCreate::Truncate);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write_samples(samples).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
}

// A 32-bit float WAV (format tag 3), which no copy can take.
void write_float_wav(const std::filesystem::path& path, std::uint32_t rate, const std::vector<float>& samples) {
    // Writes the lowest byte first, as WAV headers require: 16000 (0x3E80) becomes 0x80 0x3E 0x00
    // 0x00.
    auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [](std::string& out, std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    // The float samples are copied raw, so six samples give 24 data bytes in the host's own float
    // byte order.
    std::string data(samples.size() * 4, '\0');
    std::memcpy(data.data(), samples.data(), data.size());
    std::string file = "RIFF";
    // The RIFF size counts everything after its own field: "WAVE" (4) + fmt header (8) + fmt body
    // (16) + data header (8) = 36, plus the samples.
    u32(file, static_cast<std::uint32_t>(36 + data.size()));
    file += "WAVEfmt ";
    u32(file, 16);
    // Tag 3 is IEEE float, on one channel; byte rate is rate × 4 and block align 4 because each
    // frame is a single 4-byte sample.
    u16(file, 3);
    u16(file, 1);
    u32(file, rate);
    u32(file, rate * 4);
    u16(file, 4);
    u16(file, 32);
    file += "data";
    u32(file, static_cast<std::uint32_t>(data.size()));
    write_bytes(path, file + data);
}

// Keeps FFmpeg out of reach (or replaces it by a stub) for one test, then puts things back.
class ConvertAudioTest : public ::testing::Test {
protected:
    // PATH is narrowed to a private folder that holds only `which`, and PALLORIN_FFMPEG is
    // cleared, so no FFmpeg installed on the machine can be found unless a test places one.
    void SetUp() override {
        env_unset("PALLORIN_FFMPEG");
        std::filesystem::create_directories(bin());
        // Several tests delete this link and put a script in its place to control what `which`
        // answers.
        std::filesystem::create_symlink("/usr/bin/which", bin() / "which");
        env_set("PATH", bin().string());
    }
    std::filesystem::path bin() const { return dir.path() / "bin"; }
    std::filesystem::path out() const { return dir.path() / "out.wav"; }

    // An FFmpeg stand-in that notes its arguments, optionally copies STUB_OUTPUT to its
    // destination, and ends with the given status.
    void use_stub_ffmpeg(int status) {
        // The stub writes one argument per line into STUB_ARGS and keeps the last argument in
        // `last`. `${last#file:}` strips the prefix, so the copy goes to the real destination
        // path.
        auto stub = dir.path() / "fake-ffmpeg";
        write_script(stub,
                     "printf '%s\\n' \"$@\" > \"$STUB_ARGS\"\n"
                     "for a; do last=$a; done\n"
                     "if [ -n \"$STUB_OUTPUT\" ]; then /bin/cp \"$STUB_OUTPUT\" \"${last#file:}\"; fi\n"
                     "exit " +
                         std::to_string(status) + "\n");
        // find_ffmpeg looks at this variable before asking `which`, so the stub wins.
        env_set("PALLORIN_FFMPEG", stub.string());
        env_set("STUB_ARGS", (dir.path() / "args.txt").string());
    }

    TempDir dir;
    // Every variable SetUp or a test changes is listed here so it is restored after each test.
    // STUB_OUTPUT is included even though only some tests set it.
    ScopedEnv env_kept_{"PATH", "PALLORIN_FFMPEG", "STUB_ARGS", "STUB_OUTPUT"};
};

// Only the text after the last dot counts, in any case. A name that is nothing but the extension
// (".wav"), a trailing space, and a dot inside a folder name are all refused.
TEST(AcceptedAudioName, ExtensionAfterTheLastDotInAnyCase) {
    struct Case {
        const char* name;
        bool accepted;
    };
    for (Case c : {Case{"MEETING.MP3", true},
                   Case{"a.wav", true},
                   Case{"a.WaVe", true},
                   Case{"x.y.opus", true},
                   Case{"/m/voice.M4a", true},
                   Case{"a.mpga", true},
                   Case{"a.oga", true},
                   Case{"a.webm", true},
                   Case{"a.mpeg", true},
                   Case{"a.aac", true},
                   Case{"a.flac", true},
                   Case{"a.ogg", true},
                   Case{"a.mp4", true},
                   Case{".wav", false},
                   Case{"meeting.aiff", false},
                   Case{"meeting", false},
                   Case{"meeting.", false},
                   Case{"wav", false},
                   Case{"/m/dir.mp3/file", false},
                   Case{"a.mp3.txt", false},
                   Case{"a.mp3 ", false},
                   Case{"a.\xff\xfe", false}}) {
        EXPECT_EQ(is_accepted_audio_name(c.name), c.accepted) << c.name;
    }
}

TEST(ResampleLinear, FollowsTheInterpolationStepByStep) {
    struct Case {
        std::uint32_t rate;
        std::vector<float> in;
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        // 48 kHz: the first input, then every third.
        {48000, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 3, 6}},
        // 8 kHz: two outputs per input after the first, on the line between neighbours.
        {8000, {0, 2, 4}, {0, 1, 2, 3, 4}},
        // 44.1 kHz: pos 0.75625 lands between 2 and 3.
        {44100, {0, 1, 2, 3}, {0, 2.0f + 1.0f * static_cast<float>(0.75625)}},
    };
    for (const auto& c : cases) {
        // A fresh resampler for each case, so no position carries over from the previous rate.
        LinearResampler state(c.rate, 16000);
        std::vector<float> out;
        resample_linear(state, c.in, out);
        EXPECT_EQ(out, c.want) << c.rate;
    }
}

// Pieces of 1152 leave a last piece of 791 out of 10007. The comparison is exact, so the resampler
// must carry its fractional position across calls even for rates such as 22050 whose step is not
// whole.
TEST(ResampleLinear, PiecesGiveTheSameSamplesAsOneCall) {
    std::vector<float> input(10007);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.0627f) * 0.8f;
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        LinearResampler whole(rate, 16000);
        std::vector<float> at_once;
        resample_linear(whole, input, at_once);

        LinearResampler pieces(rate, 16000);
        std::vector<float> streamed;
        for (std::size_t at = 0; at < input.size(); at += 1152) {
            std::size_t n = std::min<std::size_t>(1152, input.size() - at);
            resample_linear(pieces, std::span<const float>(input).subspan(at, n), streamed);
        }
        EXPECT_EQ(streamed, at_once) << rate;
    }
}

// Each value is clamped to [-1, 1], multiplied by 32767 and cut toward zero. So 0.5 gives 16383.5,
// which becomes 16383; 0.99999 gives 32766.67, which becomes 32766; -1.5 gives -32767, never
// -32768. NaN gives 0.
TEST(Pcm16FromFloat, LimitsScalesAndCutsTowardZero) {
    struct Case {
        float in;
        std::int16_t want;
    };
    for (Case c :
         {Case{0.5f, 16383}, Case{1.5f, 32767}, Case{-1.5f, -32767}, Case{-1.0f, -32767}, Case{1.0f, 32767},
          Case{0.0f, 0}, Case{-0.00001f, 0}, Case{0.99999f, 32766}, Case{-0.5f, -16383},
          Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{std::numeric_limits<float>::infinity(), 32767}}) {
        EXPECT_EQ(pcm16_from_float(c.in), c.want) << c.in;
    }
}

TEST_F(ConvertAudioTest, FindFfmpegPrefersTheVariableThenAsksWhich) {
    // The file is empty: for the variable to win, the path only has to name an existing file.
    auto real = dir.path() / "my-ffmpeg";
    write_bytes(real, "");
    env_set("PALLORIN_FFMPEG", real.string());
    EXPECT_EQ(find_ffmpeg(), real);

    // A missing file, or a folder, falls back to `which`, whose first line is taken trimmed.
    std::filesystem::remove(bin() / "which");
    // The first line is trimmed of spaces and the carriage return. The second line is ignored.
    write_script(bin() / "which", "printf '  /opt/ff/ffmpeg \\r\\n/second/ffmpeg\\n'\n");
    for (auto named : {dir.path() / "missing-ffmpeg", dir.path()}) {
        env_set("PALLORIN_FFMPEG", named.string());
        EXPECT_EQ(find_ffmpeg(), std::filesystem::path("/opt/ff/ffmpeg")) << named;
    }

    env_unset("PALLORIN_FFMPEG");
    std::filesystem::remove(bin() / "which");
    write_script(bin() / "which", "exit 1\n");
    EXPECT_EQ(find_ffmpeg(), std::nullopt);

    write_script(bin() / "which", "printf ' \\n'\n");
    EXPECT_EQ(find_ffmpeg(), std::nullopt) << "a blank first line finds nothing";

    std::filesystem::remove(bin() / "which");
    EXPECT_EQ(find_ffmpeg(), std::nullopt) << "no `which` at all";
}

// A ".wav" with nothing before the dot is refused too, as the name test above shows, and no output
// file may appear.
TEST_F(ConvertAudioTest, RefusedExtensionWritesNothing) {
    auto source = dir.path() / "meeting.aiff";
    write_bytes(source, "FORM");
    for (auto path : {source, dir.path() / ".wav"}) {
        auto done = convert_audio(path, out());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), kNotAnAudioFormat);
    }
    EXPECT_FALSE(std::filesystem::exists(out()));
}

// Mono, 16 kHz and 16-bit is already the import format, so the file is copied. 160000 samples at
// 16000 Hz is 10 s, or 10000 ms. The upper-case extension is accepted.
TEST_F(ConvertAudioTest, ImportFormatIsCopiedByteForByte) {
    auto source = dir.path() / "already.WAV";
    std::vector<std::int16_t> samples(160000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
    write_pcm_wav(source, WavFormat{1, 16000, 16}, samples);
    use_stub_ffmpeg(0);  // would be called if the copy were skipped

    auto done = convert_audio(source, out());

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, 10000u);
    EXPECT_TRUE(read_bytes(out()) == read_bytes(source));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "args.txt")) << "FFmpeg must not run for a copy";
}

// The leading "-y" in the name tests that paths go to FFmpeg with a file: prefix, so they are
// never read as options. The stub exits 1 and writes nothing, so the built-in route does the work:
// 4800 stereo frames at 48 kHz is 0.1 s, or 100 ms.
TEST_F(ConvertAudioTest, FfmpegGetsLocalFileNamesAndFailingFallsBackToTheDecoders) {
    auto source = dir.path() / "-y odd 'name'.wav";
    std::vector<std::int16_t> stereo(2 * 4800, 0);
    write_pcm_wav(source, WavFormat{2, 48000, 16}, stereo);
    use_stub_ffmpeg(1);

    auto done = convert_audio(source, out());

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, 100u);
    EXPECT_EQ(read_bytes(dir.path() / "args.txt"),
              "-nostdin\n-y\n-protocol_whitelist\nfile\n-i\nfile:" + source.string() +
                  "\n-ac\n1\n-ar\n16000\n-sample_fmt\ns16\nfile:" + out().string() + "\n");
}

// The duration comes from the header of FFmpeg's output, not from the source, which is plain text:
// 16000 values over 2 channels is 8000 frames, and 8000 frames at 8000 Hz is 1 s.
TEST_F(ConvertAudioTest, FfmpegResultIsMeasuredFromItsOwnHeader) {
    auto produced = dir.path() / "produced.wav";
    write_pcm_wav(produced, WavFormat{2, 8000, 16}, std::vector<std::int16_t>(16000, 5));
    auto source = dir.path() / "talk.mp3";
    write_bytes(source, "not looked at by the stub");
    use_stub_ffmpeg(0);
    env_set("STUB_OUTPUT", produced.string());

    auto done = convert_audio(source, out());

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, 1000u);  // 16000 values of 2 channels at 8000 Hz

    // A WAV that is not yet the import format goes to FFmpeg too, and its answer is FFmpeg's file.
    auto wide = dir.path() / "wide.wav";
    // 48000 values over 2 channels is 24000 frames, which is 0.5 s at 48 kHz, yet the answer is
    // FFmpeg's 1000 ms.
    write_pcm_wav(wide, WavFormat{2, 48000, 16}, std::vector<std::int16_t>(48000, 9));  // 0.5 s
    auto through_ffmpeg = convert_audio(wide, out());
    ASSERT_TRUE(through_ffmpeg.has_value()) << through_ffmpeg.error();
    EXPECT_EQ(*through_ffmpeg, 1000u);
    EXPECT_TRUE(read_bytes(out()) == read_bytes(produced));

    // A file that states more than it holds, as FFmpeg leaves one when the disk fills and still
    // ends with success: that run failed, and the built-in route does the work.
    std::string truncated = read_bytes(produced);
    // Halving keeps the header intact but cuts the data, so the data length in the header states
    // more bytes than follow.
    truncated.resize(truncated.size() / 2);
    write_bytes(dir.path() / "truncated.wav", truncated);
    env_set("STUB_OUTPUT", (dir.path() / "truncated.wav").string());
    auto redone = convert_audio(wide, out());
    ASSERT_TRUE(redone.has_value()) << redone.error();
    // 0.5 s resampled to 16 kHz mono gives 8000 samples.
    EXPECT_EQ(*redone, 500u);  // the 0.5 s of the source, decoded here
    EXPECT_EQ(read_wav(out()).samples.size(), 8000u);

    auto junk = dir.path() / "junk.bin";
    write_bytes(junk, "this is no WAV header at all");
    env_set("STUB_OUTPUT", junk.string());
    // Output that is not a WAV at all ends in an error, not in the built-in route.
    auto unreadable = convert_audio(source, out());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with("Couldn't read the converted WAV: ")) << unreadable.error();
}

// Text named .mp3 fails the built-in decoders. The note is added only in the second call, where a
// stub FFmpeg exists and fails.
TEST_F(ConvertAudioTest, DecoderErrorsCarryTheFfmpegNoteOnlyWhenFfmpegIsThere) {
    auto source = dir.path() / "notes.mp3";
    write_bytes(source, "Dear diary, this is plain text and no audio at all.\n");

    auto alone = convert_audio(source, out());
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error(), kDecodeText);

    use_stub_ffmpeg(1);
    auto noted = convert_audio(source, out());
    ASSERT_FALSE(noted.has_value());
    EXPECT_EQ(noted.error(), std::string(kDecodeText) + kFfmpegNote);
}

TEST_F(ConvertAudioTest, BuiltInRouteErrors) {
    auto folder = dir.path() / "folder.wav";
    std::filesystem::create_directory(folder);
    auto empty = dir.path() / "empty.wav";
    write_bytes(empty, "");
    auto header_only = dir.path() / "header-only.wav";
    write_pcm_wav(header_only, WavFormat{2, 48000, 16}, {});
    auto video_only = dir.path() / "video-only.mp4";
    // "-an" drops the audio, so the MP4 holds video alone.
    testing::make_with_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-an", "-c:v", "mpeg4", video_only.string()});

    // An M4A whose every packet is garbage: the container states its rate, the decoder takes none.
    auto garbled = dir.path() / "garbled.m4a";
    testing::make_with_ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac", garbled.string()});
    std::string box = read_bytes(garbled);
    // Walks the top-level MP4 boxes. Each starts with a 4-byte big-endian size and a 4-byte type.
    // Only the payload of mdat is overwritten with 0xFF, so every box size stays valid and the
    // container still parses.
    for (std::size_t at = 0; at + 8 <= box.size();) {
        std::size_t size = (std::size_t{static_cast<unsigned char>(box[at])} << 24) |
                           (std::size_t{static_cast<unsigned char>(box[at + 1])} << 16) |
                           (std::size_t{static_cast<unsigned char>(box[at + 2])} << 8) |
                           std::size_t{static_cast<unsigned char>(box[at + 3])};
        // A size below 8 would keep `at` from moving forward and the loop would never end.
        ASSERT_GE(size, 8u);
        if (box.compare(at + 4, 4, "mdat") == 0) std::fill_n(box.begin() + static_cast<long>(at + 8), size - 8, '\xFF');
        at += size;
    }
    write_bytes(garbled, box);

    struct Case {
        std::filesystem::path source;
        std::string want;
    };
    // Each case reaches a different stage: the decoder (garbled, empty), opening the file
    // (missing, folder), the stream (header-only, video-only).
    for (const Case& c :
         {Case{garbled, "That audio file didn't contain any samples."},
          Case{dir.path() / "missing.mp3", "Couldn't open the audio file: No such file or directory (os error 2)"},
          Case{folder, "Couldn't open the audio file: Is a directory (os error 21)"}, Case{empty, kDecodeText},
          Case{header_only, "That audio file didn't contain any samples."},
          Case{video_only, "That file has no audio track."}}) {
        auto done = convert_audio(c.source, out());
        ASSERT_FALSE(done.has_value()) << c.source;
        EXPECT_EQ(done.error(), c.want) << c.source;
    }
}

// A recording past 4 GiB would have a header that wraps around; it is refused from the length
// the file states, before a byte is written. The destination sits on a small disk, so a route
// that wrote first would fail on the full disk instead of filling this one.
TEST_F(ConvertAudioTest, AnInputLongerThanAWavCanHoldIsRefusedBeforeWriting) {
    // The output is measured against a 1 MiB disk, so any route that wrote before checking would
    // fail with a full-disk error rather than kImportTooLong.
    auto disk = test_support::SmallDisk::mount(1024 * 1024);
    if (!disk) GTEST_SKIP() << "no right to mount a small disk here";
    // 150 million samples at 1000 Hz, 41 hours: a sparse file that takes no room.
    const std::uint32_t data_bytes = 300'000'000;
    auto source = dir.path() / "long.wav";
    write_pcm_wav(source, WavFormat{1, 1000, 16}, {});
    {
        std::string header = read_bytes(source);
        // Patches the RIFF size at byte 4 and the data size at byte 40, lowest byte first.
        for (int i = 0; i < 4; ++i) {
            header[4 + i] = static_cast<char>(((data_bytes + 36) >> (8 * i)) & 0xFF);
            header[40 + i] = static_cast<char>((data_bytes >> (8 * i)) & 0xFF);
        }
        write_bytes(source, header);
        std::filesystem::resize_file(source, 44 + std::uintmax_t{data_bytes});
    }
    // The first pass runs without FFmpeg. The second sets up a stub that would succeed; the
    // missing args.txt shows the refusal came before FFmpeg ran.
    for (bool with_ffmpeg : {false, true}) {
        SCOPED_TRACE(with_ffmpeg);
        if (with_ffmpeg) use_stub_ffmpeg(0);
        auto done = convert_audio(source, *disk / "out.wav");
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), kImportTooLong);
        EXPECT_FALSE(std::filesystem::exists(*disk / "out.wav"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "args.txt")) << "FFmpeg was run";
    }
}

// At 16 kHz there is no resampling, so 1600 stereo frames give exactly 1600 mono samples, which is
// 0.1 s.
TEST_F(ConvertAudioTest, SixteenKilohertzStereoIsAveragedWithoutResampling) {
    auto source = dir.path() / "two.wav";
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 1600; ++i) {
        frames.push_back(1000);
        frames.push_back(3000);
    }
    write_pcm_wav(source, WavFormat{2, 16000, 16}, frames);

    auto done = convert_audio(source, out());

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, 100u);
    auto back = read_wav(out());
    EXPECT_EQ(back.shape, (WavShape{1, 16000, 16, WavSampleKind::Integer}));
    ASSERT_EQ(back.samples.size(), 1600u);
    // (1000 + 3000) / 32768 / 2 = 0.06103515625, × 32767 = 1999.94 cut to 1999.
    for (auto s : back.samples) ASSERT_EQ(s, 1999);
}

// Step 3 keeps averaged frames 0, 3, 6 and so on, so output k comes from input frame 3k. For k =
// 799: (14382 − 4794) / 65536 × 32767 = 4793.85, which is cut to 4793.
TEST_F(ConvertAudioTest, FortyEightKilohertzKeepsEveryThirdAveragedFrame) {
    auto source = dir.path() / "fast.wav";
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 4800; ++i) {
        frames.push_back(static_cast<std::int16_t>(i * 6));
        frames.push_back(static_cast<std::int16_t>(-i * 2));
    }
    write_pcm_wav(source, WavFormat{2, 48000, 16}, frames);

    auto done = convert_audio(source, out());

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, 100u);
    auto back = read_wav(out());
    ASSERT_EQ(back.samples.size(), 1600u);
    for (int k : {0, 1, 2, 799, 1599}) {
        int i = 3 * k;
        float mono = (static_cast<float>(i * 6) / 32768.0f + static_cast<float>(-i * 2) / 32768.0f) / 2.0f;
        EXPECT_EQ(back.samples[static_cast<std::size_t>(k)], static_cast<std::int16_t>(mono * 32767.0f)) << k;
    }
}

TEST_F(ConvertAudioTest, FloatSamplesAreLimitedBeforeScaling) {
    auto source = dir.path() / "loud.wav";
    // The float WAV has no copy route. The values are clamped and then cut toward zero: −0.25 ×
    // 32767 = −8191.75, which becomes −8191.
    write_float_wav(source, 16000, {0.5f, 1.5f, -1.5f, -1.0f, 0.0f, -0.25f});

    auto done = convert_audio(source, out());

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_wav(out()).samples, (std::vector<std::int16_t>{16383, 32767, -32767, -32767, 0, -8191}));
}

}  // namespace
}  // namespace pallorin
