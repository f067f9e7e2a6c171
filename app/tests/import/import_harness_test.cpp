// import_audio through pallorin-harness, with the real ffmpeg program on PATH and with it
// hidden (a PATH of only `which`, `tar` and `bzip2`), over files ffmpeg makes at test time; and
// an import that the program's exit cuts short.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "app/tests/core/test_support.hpp"
#include "app/tests/support/processes.hpp"
#include "common/wav_writer.hpp"
#include "import_support.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using testing::make_with_ffmpeg;
using testing::read_bytes;
using testing::read_wav;
using testing::TempDir;
using testing::write_bytes;

namespace fs = std::filesystem;

// Every generated tone lasts this long, so expect_tone looks for a durationMs near 5000, and
// DecodersModuleTest expects exactly 5000 for tone.wav.
constexpr double kToneSeconds = 5.0;
// expect_tone checks this pitch by counting zero crossings: a 440 Hz sine crosses zero about 880
// times a second.
constexpr double kToneHz = 440.0;
// The complete answer when no decoder can read a file that has an accepted extension. On the
// FFmpeg-visible route, with_note appends kFfmpegNote to it.
constexpr const char* kDecodeText =
    "Pallorin couldn't decode that audio. WAV, MP3, M4A, AAC, OGG, and FLAC work without extra software.";
// The leading space lets with_note append this directly to kDecodeText, or to the no-audio-track
// sentence.
constexpr const char* kFfmpegNote = " FFmpeg is on this PC but couldn't convert that file.";
// The refusal test expects this for a missing file, a folder, an empty or blank path, and a path
// with an embedded NUL.
constexpr const char* kAudioGone = "That audio file is no longer on this PC.";
// Expected for an extension that is not accepted (".aiff") and for a name that is only the
// extension ".wav".
constexpr const char* kNotAudio =
    "That file isn't an audio format Pallorin can read. Use WAV, MP3, M4A, AAC, OGG, FLAC, or MP4.";

// The two parameters ImportHarnessTest runs under. FfmpegHidden replaces the harness's PATH with
// MediaFolder's hidden_bin.
enum class Route { FfmpegVisible, FfmpegHidden };

// Gives the instantiated tests the suffixes WithFfmpeg and WithoutFfmpeg instead of numeric
// indices.
std::string route_name(const ::testing::TestParamInfo<Route>& info) {
    return info.param == Route::FfmpegVisible ? "WithFfmpeg" : "WithoutFfmpeg";
}

// One file to generate. The name's extension picks the container unless the options pass -f; rate
// goes to tone_input; output_options come after the input arguments.
struct Media {
    const char* name;
    int rate;
    std::vector<std::string> output_options;
};

// One short tone per accepted extension, in the codecs such files usually hold.
const std::vector<Media>& tone_media() {
    // A function-local static, built on first call and valid for the rest of the program. Rates
    // range from 8000 to 96000 Hz and channels are mono or stereo, so imports must resample and
    // downmix. SHOUT.MP3 covers an upper-case extension.
    static const std::vector<Media> media = {
        {"tone.wav", 48000, {"-ac", "2", "-c:a", "pcm_s16le"}},
        {"tone.wave", 44100, {"-ac", "2", "-c:a", "pcm_s24le", "-f", "wav"}},
        {"tone.mp3", 44100, {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}},
        {"tone.m4a", 44100, {"-ac", "2", "-c:a", "aac"}},
        {"tone.aac", 48000, {"-ac", "2", "-c:a", "aac", "-f", "adts"}},
        {"tone.ogg", 44100, {"-ac", "2", "-c:a", "libvorbis"}},
        {"tone.oga", 8000, {"-ac", "1", "-c:a", "flac", "-f", "ogg"}},
        {"tone.flac", 96000, {"-ac", "2", "-c:a", "flac", "-sample_fmt", "s32"}},
        {"tone.webm", 48000, {"-ac", "2", "-c:a", "libopus"}},
        {"tone.mpeg", 44100, {"-ac", "2", "-c:a", "mp2", "-f", "mpeg"}},
        {"tone.mpga", 32000, {"-ac", "1", "-c:a", "libmp3lame", "-f", "mp3"}},
        {"tone.opus", 48000, {"-ac", "1", "-c:a", "libopus"}},
        {"SHOUT.MP3", 22050, {"-ac", "2", "-c:a", "libmp3lame"}},
    };
    // The same vector is used both to generate the files and to list the expected names in
    // EveryAcceptedExtensionConverts.
    return media;
}

// answers is keyed by command id (the command's index in run), events keeps "event" lines in
// arrival order, and err is the harness's stderr.
struct HarnessRun {
    std::map<int, json> answers;
    std::vector<json> events;
    std::string err;
};

// The test media, made once for the whole program and removed at its end.
class MediaFolder {
public:
    // The static local makes the first test that asks generate all media; TempDir removes the
    // folder at static destruction.
    static MediaFolder& get() {
        static MediaFolder folder;
        return folder;
    }
    const fs::path& path() const { return dir_.path(); }
    // Joins a file name onto the folder, as in MediaFolder::get() / "tone.wav".
    fs::path operator/(std::string_view name) const { return dir_.path() / name; }
    // A PATH where `which` works but finds no ffmpeg.
    fs::path hidden_bin() const { return dir_.path() / "hidden-bin"; }

private:
    // Members are initialised before this body runs, so dir_ already exists when ffmpeg writes
    // into it.
    MediaFolder() {
        for (const auto& m : tone_media()) {
            // tone_input supplies the input-side arguments for a tone of this length and rate.
            // Output options and the output path are appended after them, and ffmpeg needs that
            // order.
            auto args = testing::tone_input(kToneSeconds, m.rate);
            // Options go after the input, so they apply to the output file being written.
            args.insert(args.end(), m.output_options.begin(), m.output_options.end());
            args.push_back((dir_.path() / m.name).string());
            make_with_ffmpeg(args);
        }
        // An MP4 whose first track is video: the audio track comes second.
        auto with_video = testing::tone_input(kToneSeconds, 44100);
        // Inserting at the front makes the test video input 0 and the tone input 1, which the -map
        // 0:v and 1:a arguments below rely on.
        with_video.insert(with_video.begin(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=5"});
        for (const char* a : {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"})
            with_video.push_back(a);
        // Without -f, ffmpeg takes the MP4 container from this extension.
        with_video.push_back((dir_.path() / "tone.mp4").string());
        make_with_ffmpeg(with_video);

        // create_symlink throws if the link already exists; the singleton constructor runs once,
        // so that never happens.
        fs::create_directories(hidden_bin());
        // Only these three programs are linked, so a PATH set to this folder finds `which` but no
        // ffmpeg.
        for (const char* program : {"which", "tar", "bzip2"}) {
            fs::create_symlink(fs::path("/usr/bin") / program, hidden_bin() / program);
        }
    }
    // Owns every generated file and the hidden-bin folder; both go away with the singleton.
    TempDir dir_;
};

// Each test gets its own data_home through the fixture member, so recordings and logs never carry
// over between tests, while MediaFolder is shared.
class ImportHarnessTest : public ::testing::TestWithParam<Route> {
protected:
    // run points XDG_DATA_HOME at data_home, so the harness keeps its data, recordings and logs
    // under this folder.
    fs::path data_dir() const { return data_home.path() / "com.pallorin.app"; }
    fs::path recordings() const { return data_dir() / "recordings"; }
    bool ffmpeg_visible() const { return GetParam() == Route::FfmpegVisible; }

    // What a source that no decoder reads answers on this route.
    std::string with_note(std::string text) const { return ffmpeg_visible() ? text + kFfmpegNote : text; }

    // Runs one harness over the commands (all sent at once, answered in any order).
    HarnessRun run(const std::vector<json>& commands) {
        // Starts from the test's own environment, leaving out the variables set below so they
        // appear once and outer overrides cannot redirect the converter or the data folder.
        std::vector<std::string> env;
        for (auto& entry : env_snapshot()) {
            if (entry.starts_with("PALLORIN_FFMPEG=") || entry.starts_with("XDG_DATA_HOME=") ||
                (!ffmpeg_visible() && entry.starts_with("PATH="))) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + data_home.path().string());
        // Only on the hidden route; otherwise the inherited PATH, with the real ffmpeg, is kept.
        if (!ffmpeg_visible()) env.push_back("PATH=" + MediaFolder::get().hidden_bin().string());

        std::string input;
        // Ids equal the command's index, so answers[i] belongs to commands[i]. Only cmd and args
        // are copied from each command.
        for (std::size_t i = 0; i < commands.size(); ++i) {
            json line = {{"id", static_cast<int>(i)}, {"cmd", commands[i]["cmd"]}, {"args", commands[i]["args"]}};
            input += line.dump() + "\n";
        }
        SpawnOptions options;
        // PALLORIN_BIN_DIR comes from the build and locates the harness executable.
        options.argv = {std::string(PALLORIN_BIN_DIR) + "/pallorin-harness"};
        options.env = env;
        // stdin carries the commands, stdout the answers and events, and stderr is kept in
        // result.err.
        options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
        // The whole input is written up front and the call waits up to five minutes for the
        // harness to end.
        auto ran = run_to_end(options, std::chrono::minutes(5), input);
        HarnessRun result;
        EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
        // A spawn failure has already been reported by the EXPECT above and yields an empty
        // result.
        if (!ran) return result;
        EXPECT_TRUE(ran->exited_ok()) << ran->err;
        result.err = ran->err;
        // Splits stdout into lines. A final line without a newline is taken to the end, and a
        // trailing newline ends the loop because start then equals size.
        std::size_t start = 0;
        while (start < ran->out.size()) {
            auto end = ran->out.find('\n', start);
            if (end == std::string::npos) end = ran->out.size();
            json line = json::parse(ran->out.substr(start, end - start));
            // Event lines carry no id. Every other line is an answer, and an answer with a
            // repeated id replaces the earlier one.
            if (line.contains("event")) {
                result.events.push_back(line);
            } else {
                result.answers[line["id"].get<int>()] = line;
            }
            start = end + 1;
        }
        // One answer per distinct id shows that each command was answered once.
        EXPECT_EQ(result.answers.size(), commands.size()) << ran->out;
        return result;
    }

    // Builds the {cmd, args} shape that run turns into a numbered line.
    static json import_of(const std::string& path) { return {{"cmd", "import_audio"}, {"args", {{"path", path}}}}; }

    std::set<fs::path> recording_files() const {
        std::set<fs::path> files;
        std::error_code ec;
        // With the error_code overload, a missing recordings folder yields an empty set instead of
        // throwing.
        for (const auto& entry : fs::directory_iterator(recordings(), ec)) files.insert(entry.path());
        return files;
    }

    // The answer is a stored meeting whose recording is 16 kHz mono 16-bit of the given length
    // (within 1 %), and still a 440 Hz tone.
    void expect_tone(const json& answer, double seconds, const std::string& what) {
        // An ASSERT inside a void helper returns only from expect_tone, so the calling test
        // carries on with its other answers.
        ASSERT_TRUE(answer.value("ok", false)) << what << ": " << answer.dump();
        const json& meeting = answer["value"];
        EXPECT_EQ(meeting["status"], "recorded") << what;
        fs::path wav = meeting["wavPath"].get<std::string>();
        EXPECT_EQ(wav.parent_path(), recordings()) << what;
        auto back = read_wav(wav);
        EXPECT_EQ(back.shape, (WavShape{1, 16000, 16, WavSampleKind::Integer})) << what;
        auto duration = meeting["durationMs"].get<std::uint64_t>();
        // At 16 kHz mono there are 16 samples per millisecond, so 80000 samples must report 5000
        // ms (integer division).
        EXPECT_EQ(duration, back.samples.size() / 16) << what;
        // seconds * 10 ms is 1 % of the length: a 5 s tone must land between 4950 and 5050 ms.
        EXPECT_NEAR(static_cast<double>(duration), seconds * 1000.0, seconds * 10.0) << what;
        // An RMS above 1000 rules out silence or a near-silent conversion.
        EXPECT_GT(testing::rms(back.samples), 1000.0) << what;
        // A 3 % tolerance on 880 crossings a second allows about 26 either way.
        EXPECT_NEAR(testing::crossings_per_second(back.samples), 2 * kToneHz, 2 * kToneHz * 0.03) << what;
    }

    TempDir data_home;
};

// All imports go to one harness at once, so several finish in the same second, and the unique-path
// check below covers that.
TEST_P(ImportHarnessTest, EveryAcceptedExtensionConverts) {
    const auto& media = MediaFolder::get();
    std::vector<std::string> names;
    for (const auto& m : tone_media()) names.push_back(m.name);
    // The MP4 is made separately from tone_media, so its name is added here.
    names.push_back("tone.mp4");
    std::vector<json> commands;
    for (const auto& name : names) commands.push_back(import_of((media / name).string()));

    auto run = this->run(commands);

    std::set<std::string> paths;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        expect_tone(run.answers[static_cast<int>(i)], kToneSeconds, names[i]);
        paths.insert(run.answers[static_cast<int>(i)]["value"].value("wavPath", ""));
    }
    // Imports in the same second still get a file each.
    EXPECT_EQ(paths.size(), names.size());
    // The file count equals the import count, so no import overwrote another and no temporary was
    // left behind.
    EXPECT_EQ(recording_files().size(), names.size());
}

// The source is already 16 kHz mono 16-bit, so the import must copy its bytes rather than convert
// them.
TEST_P(ImportHarnessTest, ImportFormatIsCopiedUnchanged) {
    auto source = data_home.path() / "ready.wav";
    make_with_ffmpeg([&] {
        // 2.5 s at 16000 Hz is 40000 samples, which the answer must report as 2500 ms.
        auto args = testing::tone_input(2.5, 16000);
        for (const char* a : {"-ac", "1", "-c:a", "pcm_s16le"}) args.push_back(a);
        args.push_back(source.string());
        return args;
    }());

    auto run = this->run({import_of(source.string())});

    const json& answer = run.answers[0];
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer["value"]["durationMs"], 2500);
    // Comparing with EXPECT_TRUE keeps a failure from printing both files' bytes.
    EXPECT_TRUE(read_bytes(answer["value"]["wavPath"].get<std::string>()) == read_bytes(source));
}

TEST_P(ImportHarnessTest, RefusalsAnswerTheirTextAndLeaveNoFiles) {
    const auto& media = MediaFolder::get();
    // One good import first: nothing that follows may touch its file.
    auto first = run({import_of((media / "tone.wav").string())});
    ASSERT_TRUE(first.answers[0].value("ok", false)) << first.answers[0].dump();
    fs::path kept = first.answers[0]["value"]["wavPath"].get<std::string>();
    const std::string kept_bytes = read_bytes(kept);

    auto scratch = data_home.path() / "inputs";
    // A folder whose name has an accepted extension; it is expected to be answered as not being on
    // this PC.
    fs::create_directories(scratch / "album.mp3");
    write_bytes(scratch / "letter.mp3", "Dear team, these are the minutes of the meeting. No audio here.\n");
    // An empty file under .wav; it is expected to fail decoding rather than be reported missing.
    write_bytes(scratch / "empty.wav", "");
    // Real WAV bytes under a name whose extension is refused, so the name decides the answer, not
    // the content.
    write_bytes(scratch / "meeting.aiff", read_bytes(media / "tone.wav"));
    write_bytes(scratch / ".wav", read_bytes(media / "tone.wav"));
    auto video_only = scratch / "clip.mp4";
    // -an drops audio, leaving an MP4 with only a video track.
    make_with_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-an", "-c:v", "mpeg4", video_only.string()});

    // WAV headers that state an impossible format; which sentence they earn is the library's
    // business, but each must be refused cleanly.
    auto impossible_wav = [&](const char* name, std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                              std::size_t data_bytes = 32000) {
        // Writes the 44-byte canonical header: RIFF size, a 16-byte fmt chunk, then the data chunk
        // header.
        std::string bytes;
        auto put16 = [&](std::uint16_t v) {
            // Little-endian: the low byte goes first, so 16000 (0x3E80) is written as 0x80 then
            // 0x3E.
            bytes += static_cast<char>(v & 0xFF);
            bytes += static_cast<char>(v >> 8);
        };
        auto put32 = [&](std::uint32_t v) {
            put16(static_cast<std::uint16_t>(v & 0xFFFF));
            put16(static_cast<std::uint16_t>(v >> 16));
        };
        // Filling with 0x10 bytes gives every sample the same non-zero value.
        const std::string pcm(data_bytes, '\x10');
        bytes += "RIFF";
        // The RIFF size counts everything after this field: 36 header bytes plus the data.
        put32(static_cast<std::uint32_t>(36 + pcm.size()));
        bytes += "WAVEfmt ";
        put32(16);
        put16(format_tag);
        put16(channels);
        put32(rate);
        // The byte rate and block align assume 16-bit mono whatever the channels and tag arguments
        // say, so only the stated field is impossible.
        put32(rate * 2);
        put16(2);
        put16(16);
        bytes += "data";
        put32(static_cast<std::uint32_t>(pcm.size()));
        write_bytes(scratch / name, bytes + pcm);
        return (scratch / name).string();
    };

    struct Case {
        std::string path;
        // Cases with an empty want only need some non-empty error text.
        std::string want;  // empty: any error text
    };
    const std::vector<Case> cases = {
        {impossible_wav("no-channels.wav", 1, 0, 16000), ""},
        {impossible_wav("no-rate.wav", 1, 1, 0), ""},
        {impossible_wav("odd-tag.wav", 99, 1, 16000), ""},
        // 100 bytes at 1 Hz would have become 1.6 MB of recording.
        {impossible_wav("one-hertz.wav", 1, 1, 1, 100), "That audio file's sample rate of 1 Hz is too low to import."},
        {impossible_wav("low-rate.wav", 1, 1, 999, 100), "That audio file's sample rate of 999 Hz is too low to import."},
        {(scratch / "letter.mp3").string(), with_note(kDecodeText)},
        {(scratch / "empty.wav").string(), with_note(kDecodeText)},
        {video_only.string(), with_note("That file has no audio track.")},
        {(scratch / "meeting.aiff").string(), kNotAudio},
        {(scratch / ".wav").string(), kNotAudio},
        {(scratch / "album.mp3").string(), kAudioGone},
        {(scratch / "missing.mp3").string(), kAudioGone},
        {"", kAudioGone},
        {"   ", kAudioGone},
        {(media / "tone.mp3").string() + std::string("\0.txt", 5), kAudioGone},
    };
    // Commands are pushed in case order, so answer i judges case i.
    std::vector<json> commands;
    for (const auto& c : cases) commands.push_back(import_of(c.path));

    auto run = this->run(commands);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const json& answer = run.answers[static_cast<int>(i)];
        // The default of true makes an answer without "ok" count as a failure.
        EXPECT_FALSE(answer.value("ok", true)) << cases[i].path;
        if (cases[i].want.empty()) {
            EXPECT_FALSE(answer.value("error", "").empty()) << cases[i].path;
        } else {
            EXPECT_EQ(answer.value("error", ""), cases[i].want) << cases[i].path;
        }
    }
    // Only the first import's recording remains: no refusal left a file or a temporary.
    EXPECT_EQ(recording_files(), std::set<fs::path>{kept});
    EXPECT_TRUE(read_bytes(kept) == kept_bytes);

    // A fresh harness over the same data folder must list exactly the one meeting stored earlier.
    auto listed = this->run({{{"cmd", "list_meetings"}, {"args", json::object()}}});
    ASSERT_TRUE(listed.answers[0].value("ok", false)) << listed.answers[0].dump();
    EXPECT_EQ(listed.answers[0]["value"].size(), 1u);
}

TEST_P(ImportHarnessTest, ArgumentErrorsNameTheArgumentAndRunNothing) {
    // Covers a missing path, a null, a number and an array.
    const std::vector<json> args = {json::object(), {{"path", nullptr}}, {{"path", 5}},
                                    {{"path", json::array({"a.wav"})}}};
    std::vector<json> commands;
    for (const auto& a : args) commands.push_back({{"cmd", "import_audio"}, {"args", a}});

    auto run = this->run(commands);

    for (std::size_t i = 0; i < args.size(); ++i) {
        const json& answer = run.answers[static_cast<int>(i)];
        EXPECT_FALSE(answer.value("ok", true)) << args[i].dump();
        const std::string error = answer.value("error", "");
        // The error must name both the argument and the command.
        EXPECT_NE(error.find("path"), std::string::npos) << error;
        EXPECT_NE(error.find("import_audio"), std::string::npos) << error;
    }
    // The absence of the import's log line shows that no import began for any of these commands.
    EXPECT_EQ(read_bytes(data_dir() / "logs" / "pallorin.log").find("Importing audio"), std::string::npos);
    EXPECT_TRUE(recording_files().empty());
}

TEST_P(ImportHarnessTest, DamagedAndOddlyNamedFilesStillConvert) {
    const auto& media = MediaFolder::get();
    auto scratch = data_home.path() / "inputs";
    fs::create_directories(scratch);

    // The first 40 % of an MP3, cut in the middle of a frame.
    std::string mp3 = read_bytes(media / "tone.mp3");
    // Keeps two fifths of the bytes plus three; a 10000-byte MP3 becomes 4003 bytes.
    write_bytes(scratch / "cut.mp3", std::string_view(mp3).substr(0, mp3.size() * 2 / 5 + 3));

    // WAV headers whose data size promises far more than the file holds.
    auto lying = [&](const fs::path& path, WavFormat format, double seconds) {
        auto writer = WavWriter::create(path, format, WavCreate::Truncate);
        ASSERT_TRUE(writer.has_value());
        // 2.0 s at 48000 Hz is 96000 frames; stereo writes each value twice, giving 192000
        // samples.
        const auto frames = static_cast<std::size_t>(seconds * format.sample_rate);
        std::vector<std::int16_t> samples;
        for (std::size_t i = 0; i < frames; ++i) {
            // An amplitude of 8000 clears expect_tone's RMS floor of 1000.
            auto v = static_cast<std::int16_t>(
                8000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(i) / format.sample_rate));
            for (int c = 0; c < format.channels; ++c) samples.push_back(v);
        }
        ASSERT_TRUE(writer->write_samples(samples).has_value());
        ASSERT_TRUE(writer->finalize().has_value());
        std::string bytes = read_bytes(path);
        // Read little-endian, these bytes are 0x7FFFFFF0.
        const unsigned char huge[4] = {0xF0, 0xFF, 0xFF, 0x7F};  // data size field: about 2 GiB
        for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<char>(huge[i]);
        write_bytes(path, bytes);
    };
    // The stereo 48 kHz file has to be converted, while the 16 kHz mono one is in import format
    // and is copied.
    lying(scratch / "lying-stereo.wav", WavFormat{2, 48000, 16}, 2.0);
    lying(scratch / "lying-ready.wav", WavFormat{1, 16000, 16}, 2.0);

    // Names a shell or an option parser would stumble over.
    const std::vector<std::string> odd_names = {"-i 'quoted' \"double\" name.mp3", "file:colon.mp3",
                                                "semi;colon $(x).Mp3"};
    // Every odd name holds the same bytes as tone.mp3, so only the name differs.
    for (const auto& name : odd_names) fs::copy_file(media / "tone.mp3", scratch / name);

    std::vector<json> commands = {
        import_of((scratch / "cut.mp3").string()), import_of((scratch / "lying-stereo.wav").string()),
        import_of((scratch / "lying-ready.wav").string()), import_of("  \t" + (media / "tone.ogg").string() + " \n")};
    for (const auto& name : odd_names) commands.push_back(import_of((scratch / name).string()));

    auto run = this->run(commands);

    const json& cut = run.answers[0];
    ASSERT_TRUE(cut.value("ok", false)) << cut.dump();
    // 40 % of 5 s is 2000 ms, allowed to be off by 200 ms.
    EXPECT_NEAR(cut["value"]["durationMs"].get<double>(), kToneSeconds * 400.0, kToneSeconds * 40.0);
    expect_tone(run.answers[1], 2.0, "lying-stereo.wav");
    expect_tone(run.answers[2], 2.0, "lying-ready.wav");
    EXPECT_TRUE(read_bytes(run.answers[2]["value"]["wavPath"].get<std::string>()) ==
                read_bytes(scratch / "lying-ready.wav"))
        << "a 16 kHz mono file is copied even when its size field lies";
    expect_tone(run.answers[3], kToneSeconds, "surrounding white space");
    // Answers 4 onward follow odd_names in order.
    for (std::size_t i = 0; i < odd_names.size(); ++i)
        expect_tone(run.answers[static_cast<int>(4 + i)], kToneSeconds, odd_names[i]);
}

TEST_P(ImportHarnessTest, HeaderOnlyWavDependsOnTheRoute) {
    auto source = data_home.path() / "silent.wav";
    {
        // finalize with no samples written leaves a header with an empty data chunk.
        auto writer = WavWriter::create(source, WavFormat{2, 48000, 16}, WavCreate::Truncate);
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE(writer->finalize().has_value());
    }

    auto run = this->run({import_of(source.string())});

    const json& answer = run.answers[0];
    std::string log = read_bytes(data_dir() / "logs" / "pallorin.log");
    // Both routes log the start of the import before they go their separate ways.
    EXPECT_NE(log.find("Importing audio " + source.string()), std::string::npos) << log;
    // With FFmpeg the empty input converts to an empty recording; without it, the built-in path
    // refuses and keeps nothing.
    if (ffmpeg_visible()) {
        // FFmpeg writes a valid empty WAV: a meeting of no length, and the log says so.
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        EXPECT_EQ(answer["value"]["durationMs"], 0);
        EXPECT_NE(log.find("Imported audio produced no samples. The WAV file is only a header."), std::string::npos);
        EXPECT_EQ(recording_files().size(), 1u);
    } else {
        EXPECT_EQ(answer.value("error", ""), "That audio file didn't contain any samples.");
        EXPECT_TRUE(recording_files().empty());
    }
}

// One way the decoders' module can fail to load. cause is matched as a substring of the error.
struct ModuleCase {
    const char* name;
    // Puts what stands where the module belongs, if anything.
    std::function<void(const fs::path& module)> arrange;
    const char* cause;  // in the loader's own text
};

// Names the case in test listings.
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

// Has no route parameter; every case hides ffmpeg itself.
class DecodersModuleTest : public ::testing::TestWithParam<ModuleCase> {};

// A build whose decoders' module cannot be loaded: an import that needs the decoders fails with
// its own sentence naming the module and the cause, and the log says the same. Putting the
// module in place mends the running program: its next imports (two at once) load it and convert.
TEST_P(DecodersModuleTest, ImportSaysWhyAndLaterImportsTryAgain) {
    const auto& c = GetParam();
    TempDir build;
    // The test program's copy in a build without lib/pallorin beside bin/.
    const auto root = fs::canonical(build.path());
    fs::create_directories(root / "bin");
    fs::copy_file(fs::path(PALLORIN_BIN_DIR) / "pallorin-harness", root / "bin" / "pallorin-harness");
    // The module path sits beside bin/ under lib/pallorin, where the copied harness is expected to
    // look.
    const auto module = root / "lib" / "pallorin" / "pallorin-decoders.so";
    c.arrange(module);
    const auto home = root / "home";
    // A PATH without ffmpeg and an empty PALLORIN_FFMPEG force the import onto the built-in
    // decoders.
    test::Harness harness(home, {{"PATH", MediaFolder::get().hidden_bin().string()}, {"PALLORIN_FFMPEG", ""}}, false,
                          root / "bin" / "pallorin-harness");
    const auto source = (MediaFolder::get() / "tone.wav").string();

    auto failed = harness.call("import_audio", {{"path", source}});

    ASSERT_EQ(failed["ok"], false) << failed.dump();
    const std::string error = failed["error"];
    EXPECT_TRUE(error.starts_with("Couldn't load the built-in audio decoders (" + module.string() + "): ")) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    const std::string log = read_bytes(home / "com.pallorin.app" / "logs" / "pallorin.log");
    // The surrounding space and newline require the whole error to end a log line.
    EXPECT_NE(log.find(" " + error + "\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(home / "com.pallorin.app" / "recordings"));

    // Removing first lets copy_file succeed, since it fails when the target exists; removing a
    // file that is absent, as in the Missing case, is harmless.
    fs::remove(module);
    fs::create_directories(module.parent_path());
    fs::copy_file(fs::path(PALLORIN_BIN_DIR) / ".." / "lib" / "pallorin" / "pallorin-decoders.so", module);
    // Both commands are sent before any answer is read, so two imports load the module
    // concurrently.
    for (int id : {101, 102}) harness.send({{"id", id}, {"cmd", "import_audio"}, {"args", {{"path", source}}}});
    for (int i = 0; i < 2; ++i) {
        auto imported = harness.next_answer();
        EXPECT_EQ(imported["ok"], true) << imported.dump();
        EXPECT_EQ(imported["value"]["durationMs"], 5000) << imported.dump();
    }
    // finish gives the harness's exit status, and 0 is a clean exit.
    EXPECT_EQ(harness.finish(), 0);
}

// A library that loads but offers no entry point: a copy of the C library's maths part.
void copy_a_library_without_the_entry(const fs::path& module) {
    Dl_info library{};
    // The cast picks the double overload of cos, and dladdr reports the shared object that holds
    // it.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cos)), &library), 0);
    fs::create_directories(module.parent_path());
    // The copy loads as a library but lacks the symbol named in this case's cause.
    fs::copy_file(library.dli_fname, module);
}

// The lambda names each case from its name field.
INSTANTIATE_TEST_SUITE_P(
    Modules, DecodersModuleTest,
    ::testing::Values(ModuleCase{"Missing", [](const fs::path&) {}, "No such file or directory"},
                      ModuleCase{"NotALibrary",
                                 [](const fs::path& module) {
                                     fs::create_directories(module.parent_path());
                                     // 4096 'x' bytes give the loader a file with no ELF header.
                                     write_bytes(module, std::string(4096, 'x'));
                                 },
                                 "invalid ELF header"},
                      ModuleCase{"WithoutTheEntry", copy_a_library_without_the_entry, "pallorin_builtin_decoder"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs every ImportHarnessTest once with ffmpeg on PATH and once without it.
INSTANTIATE_TEST_SUITE_P(Routes, ImportHarnessTest, ::testing::Values(Route::FfmpegVisible, Route::FfmpegHidden),
                         route_name);

// The program's exit cuts an import short, while FFmpeg converts or while `which` still looks
// for it: the program it waits on is ended, and the recording, which no meeting names, removed.
TEST(ImportAtExit, TheExitEndsTheImportsProgramAndRemovesItsRecording) {
    // slow names the script that records its pid and sleeps.
    struct Case {
        const char* name;
        const char* slow;  // the program that takes its time; the other one works at once
        const char* ffmpeg;
    };
    // The real `which` finds the stub ffmpeg, whose last argument is "file:" and the recording.
    const char* converts = "for last; do :; done\nprintf RIFF > \"${last#file:}\"\n";
    // In the second case ffmpeg is never reached because `which` never returns.
    const Case cases[] = {
        {"converting", "ffmpeg", converts},
        {"looking for the converter", "which", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path bin = home.path() / "bin";
        fs::create_directories(bin);
        const fs::path pid_file = home.path() / "slow-pid";
        // exec keeps the shell's pid for sleep, so the written pid is the process that must end.
        const std::string takes_its_time = "echo \"$$\" > '" + pid_file.string() + "'\nexec /bin/sleep 300\n";
        // In the `which` case the prefix is empty, leaving this ffmpeg only the sleeping part.
        testing::write_script(bin / "ffmpeg", c.ffmpeg + takes_its_time);
        if (std::string_view(c.slow) == "which") {
            testing::write_script(bin / "which", takes_its_time);
        } else {
            fs::create_symlink("/usr/bin/which", bin / "which");
        }
        // Stereo at 48 kHz: no copy, a conversion.
        const fs::path source = home.path() / "call.wav";
        auto writer = WavWriter::create(source, WavFormat{2, 48000, 16}, WavCreate::Truncate);
        ASSERT_TRUE(writer);
        // 9600 samples in stereo are 4800 frames, 0.1 s at 48 kHz.
        ASSERT_TRUE(writer->write_samples(std::vector<std::int16_t>(9600, 1000)));
        ASSERT_TRUE(writer->finalize());
        const fs::path recordings = home.path() / "com.pallorin.app" / "recordings";
        auto recording_files = [&] {
            std::vector<fs::path> files;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(recordings, ec)) files.push_back(entry.path().filename());
            return files;
        };

        test::Harness harness(home.path(), {{"PATH", bin.string()}, {"PALLORIN_FFMPEG", ""}});
        harness.send({{"id", 1}, {"cmd", "import_audio"}, {"args", {{"path", source.string()}}}});
        // The newline that echo writes last marks the pid as complete.
        ASSERT_TRUE(testing::eventually([&] { return read_bytes(pid_file).ends_with('\n'); })) << harness.stderr_text();
        const pid_t slow = std::stoi(read_bytes(pid_file));
        // The destructor also runs on an ASSERT's early return and kills a slow program left
        // running.
        struct Leftover {
            pid_t pid;
            ~Leftover() {
                if (testing::process_runs(pid)) ::kill(pid, SIGKILL);
            }
        } leftover{slow};
        // The recording file already exists while `which` searches or ffmpeg runs.
        ASSERT_EQ(recording_files().size(), 1u);

        // A SIGTERM (15) exit is expected as status 143.
        EXPECT_EQ(harness.signal_and_wait(SIGTERM), 128 + SIGTERM);

        EXPECT_TRUE(testing::eventually([&] { return !testing::process_runs(slow); })) << c.slow << " still runs";
        // The cut-short import's recording is gone, and so is the whole folder's content.
        EXPECT_EQ(recording_files(), std::vector<fs::path>{});
    }
}

}  // namespace
}  // namespace pallorin
