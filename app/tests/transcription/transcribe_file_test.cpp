// transcribe_file on a real library and real WAV files, with a stub whisper-cli that prints and
// writes what each test asks of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "common/testing/stray_fifo.hpp"
#include "core/library.hpp"
#include "../support/scoped_env.hpp"
#include "core/settings.hpp"
#include "core_fixture.hpp"
#include "platform/env.hpp"
#include "whisper/speakers.hpp"
#include "whisper/transcribe.hpp"

namespace pallorin::test {
namespace {

using nlohmann::json;

// A canonical WAV file of any format over the given data bytes.
std::string wav_with_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                            std::string_view data) {
    std::string out;
    // Writes value little-endian in exactly `bytes` bytes, low byte first, dropping higher bytes;
    // for example put(16, 4) appends 10 00 00 00.
    auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    // Block align, the bytes of one frame across all channels: 2 channels of 16 bits give 4, and
    // the 24-bit stereo case below gives 6.
    const std::uint32_t align = channels * bits / 8;
    out += "RIFF";
    // The RIFF size counts everything after its own 8-byte header: "WAVE" (4), the fmt chunk
    // header and body (8 + 16) and the data header (8), so 36 plus the data.
    put(36 + data.size(), 4);
    out += "WAVEfmt ";
    // A 16-byte fmt body with no extension, written this way even for tag 3, so the float case
    // below differs from PCM only in its tag and bit depth.
    put(16, 4);
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    // Byte rate is rate times align, widened to 64 bits before the multiply; 16000 Hz with align 4
    // gives 64000.
    put(std::uint64_t{rate} * align, 4);
    put(align, 2);
    put(bits, 2);
    out += "data";
    put(data.size(), 4);
    return out + std::string(data);
}

// 16 kHz 16-bit PCM; samples interleaved by channel.
void write_wav(const std::filesystem::path& path, std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    // Each sample goes out low byte first; the high byte comes from the value cast to unsigned, so
    // -1000 (0xFC18) becomes the bytes 18 FC.
    std::string data;
    for (auto s : samples) {
        data.push_back(static_cast<char>(s));
        data.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    // Tag 1 is integer PCM; the sample count must be a multiple of `channels`, since the samples
    // are taken as already interleaved.
    write_file(path, wav_with_format(1, channels, 16000, 16, data));
}

// One second of a repeating pattern per channel: its mean absolute value and peak are exact.
std::vector<std::int16_t> stereo(const std::vector<std::int16_t>& left, const std::vector<std::int16_t>& right) {
    // Left and right alternate frame by frame; each pattern repeats by index modulo its length, so
    // {800, 0} gives 800, 0, 800, ... with mean 400 and peak 800 over 16000 frames, one second at
    // 16 kHz.
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < 16000; ++i) {
        samples.push_back(left[i % left.size()]);
        samples.push_back(right[i % right.size()]);
    }
    return samples;
}

// Builds the JSON shape the stub writes as whisper-cli's output: result.language plus a
// transcription array of offsets (from, to) and text, one entry per tuple in order.
json document(const std::string& language, const std::vector<std::tuple<int, int, std::string>>& pieces) {
    json doc = {{"result", {{"language", language}}}, {"transcription", json::array()}};
    for (const auto& [from, to, text] : pieces) {
        doc["transcription"].push_back({{"offsets", {{"from", from}, {"to", to}}}, {"text", text}});
    }
    return doc;
}

// Runs each test against the stub whisper-cli, driven by a plan file and recording each run to a
// log; CoreFixture::SetUp must come first because home, data_dir and state are used from it.
class TranscribeFile : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        temp = home.path() / "tmp";
        std::filesystem::create_directories(temp);
        // Placeholder model files: the tests that remove ggml-small.bin show that whether it
        // exists is what matters.
        std::filesystem::create_directories(data_dir / "models" / "diarization");
        write_file(data_dir / "models" / "ggml-small.bin", "model");
        write_file(data_dir / "models" / "diarization" / "segmentation.onnx", "onnx");
        write_file(data_dir / "models" / "diarization" / "embedding.onnx", "onnx");
        // A speaker program that finds nobody: labels stay as transcription left them.
        const auto speaker = home.path() / "speakers.sh";
        // Prints no turns and exits 0.
        write_file(speaker, "#!/bin/sh\nexit 0\n");
        ::chmod(speaker.c_str(), 0755);
        // whisper-cli's folder goes into LD_LIBRARY_PATH; a copy in a folder of its own shows it.
        const auto bin = home.path() / "whisper-bin";
        std::filesystem::create_directories(bin);
        whisper = bin / "whisper-cli";
        // The stub is copied rather than pointed to so its folder is one this test owns, which the
        // ld_library_path check can then compare exactly.
        std::filesystem::copy_file(PALLORIN_STUB_WHISPER, whisper);
        plan_path = home.path() / "plan.json";
        log_path = home.path() / "runs.log";
        // These variables stay set for the whole test and are put back by env_kept when the
        // fixture is destroyed; tests that change one again rely on that.
        env_set("PALLORIN_WHISPER_BIN", whisper.string());
        env_set("PALLORIN_DIARIZE_BIN", speaker.string());
        env_set("STUB_WHISPER_PLAN", plan_path.string());
        env_set("STUB_WHISPER_LOG", log_path.string());
        env_set("TMPDIR", temp.string());
        // Unset so models are found under data_dir/models unless a test names another folder.
        env_unset("PALLORIN_MODELS_DIR");
    }

    // Rewrites the whole plan; keys are the WAV file name a run gets, or "*" for any run.
    void plan(const json& value) { write_file(plan_path, value.dump()); }

    // The meeting is inserted and then its language set under the library guard; `language`
    // becomes what the first run passes after -l unless it is "auto".
    Meeting add_meeting(const std::filesystem::path& wav, const std::string& language = "auto") {
        auto meeting = insert_meeting(*state, wav.string(), 1000);
        EXPECT_TRUE(meeting) << meeting.error();
        auto library = library_guard();
        EXPECT_TRUE(update_meeting_language(*library, meeting->id, language));
        return *meeting;
    }

    // One JSON object per line, one line per stub run, in order; a log that does not exist yet
    // gives an empty list, since the stream fails and getline ends at once.
    std::vector<json> runs() {
        std::vector<json> out;
        std::ifstream in(log_path);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // Reads the lines the shell collected under lines_mutex and keeps only the pct of
    // transcribe-progress events, in the order they were sent.
    std::vector<std::uint32_t> progress() {
        std::lock_guard lock(lines_mutex);
        std::vector<std::uint32_t> out;
        for (const auto& line : lines) {
            auto value = json::parse(line);
            if (value.value("event", "") == "transcribe-progress") out.push_back(value["payload"]["pct"]);
        }
        return out;
    }

    // Reads the meeting back from the library, to check what was stored rather than what was
    // returned.
    Meeting stored(const std::string& id) {
        auto library = library_guard();
        return *read_meeting(*library, id);
    }

    std::filesystem::path temp;
    std::filesystem::path whisper;
    std::filesystem::path plan_path;
    std::filesystem::path log_path;
    // Every variable these cases change ends as it began, for whatever runs next in this program.
    testing::ScopedEnv env_kept{"PALLORIN_WHISPER_BIN", "PALLORIN_DIARIZE_BIN", "STUB_WHISPER_PLAN",
                                "STUB_WHISPER_LOG",     "TMPDIR",               "PALLORIN_MODELS_DIR"};
};

TEST_F(TranscribeFile, MonoRecordingRunsOnceOnTheFileItself) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(16000, 1000));
    plan({{"*",
           {{"progress", {"whisper_init: loading", "progress =   0%", "progress =  10%", "progress =  10%",
                          "progress =  55%", "garbage 12.5% line", "progress = 100%"}},
            {"json", document("en", {{0, 1500, " Hello there."}, {1600, 2000, " [BLANK_AUDIO]"},
                                     {9000, 9500, "General Kenobi."}})
                         .dump()}}}});
    const Meeting meeting = add_meeting(wav);

    // A one-channel recording is handed to whisper-cli as it is, with no stems cut from it.
    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "transcribed");
    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(result->transcript, "Hello there. General Kenobi.");
    // Three pieces come back but the [BLANK_AUDIO] one is dropped, leaving 2; their texts are
    // joined with one space and the leading space of " Hello there." is gone.
    ASSERT_EQ(result->segments.size(), 2u);
    EXPECT_EQ(result->segments[0].speaker, "");
    EXPECT_EQ(stored(meeting.id), *result);
    // Traced from the printed lines: "0%" sends nothing, the repeated 10 is sent once, the garbage
    // line still yields 5, and a closing 100 follows the printed 100.
    EXPECT_EQ(progress(), (std::vector<std::uint32_t>{10, 55, 5, 100, 100}));

    const auto ran = runs();
    ASSERT_EQ(ran.size(), 1u);
    const auto& argv = ran[0]["argv"];
    // 15 arguments: 8 fixed ones, the output stem after -of, then 6 more.
    ASSERT_EQ(argv.size(), 15u);
    const std::vector<std::string> fixed = {"-m", (data_dir / "models" / "ggml-small.bin").string(), "-f",
                                            wav.string(), "-l", "auto", "-oj", "-of"};
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(argv[i], fixed[i]);
    const std::vector<std::string> tail = {"-pp", "-nth", "0.8", "-nf", "-t", "4"};
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(argv[9 + i], tail[i]);
    // The stub records LD_LIBRARY_PATH, which must be exactly whisper-cli's own folder.
    EXPECT_EQ(ran[0]["ld_library_path"], whisper.parent_path().string());
    const std::string stem = argv[8];
    // The stem lies in a folder of its own inside TMPDIR, hence the parent of its parent.
    EXPECT_EQ(std::filesystem::path(stem).parent_path().parent_path(), temp);
    EXPECT_TRUE(std::filesystem::path(stem).filename().string().starts_with("note-"));

    // The transcript file is written and nothing is left in the temporary folder.
    EXPECT_TRUE(std::filesystem::exists(data_dir / "transcripts" / (meeting.id + ".md")));
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST_F(TranscribeFile, TwoTracksRunLouderFirstLabelledAndMapped) {
    const auto wav = home.path() / "call.wav";
    // Microphone mean 400, call side mean 500: the call side runs first.
    write_wav(wav, 2, stereo({800, 0}, {1000, 0}));
    plan({{"mic.wav",
           {{"progress", {"progress =  50%", "progress = 100%"}},
            {"json", document("en", {{3000, 4000, "From the room."}}).dump()}}},
          {"system.wav",
           {{"progress", {"progress =  50%", "progress = 100%"}},
            {"json", document("en", {{0, 1000, "From the call."}, {5000, 6000, "Thanks for watching!"}}).dump()}}}});
    const Meeting meeting = add_meeting(wav, "auto");

    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    const auto ran = runs();
    ASSERT_EQ(ran.size(), 2u);
    // The louder side runs first.
    EXPECT_EQ(ran[0]["wav"], "system.wav");
    EXPECT_EQ(ran[1]["wav"], "mic.wav");
    // argv[5] is the value after -l.
    EXPECT_EQ(ran[1]["argv"][5], "en");  // the language found on the first track
    // Each track fills half the bar: the first track's 50 and 100 become 25 and 50, the second's
    // become 75 and 100, and further 100s close it.
    EXPECT_EQ(progress(), (std::vector<std::uint32_t>{25, 50, 75, 100, 100, 100}));
    ASSERT_EQ(result->segments.size(), 2u);
    // "Thanks for watching!" is dropped; the rest are merged by start time and labelled with the
    // track they came from.
    EXPECT_EQ(result->segments[0], (Segment{0, 1000, "From the call.", "system"}));
    EXPECT_EQ(result->segments[1], (Segment{3000, 4000, "From the room.", "mic"}));
    EXPECT_EQ(result->transcript, "[system] From the call.\n[mic] From the room.");
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST_F(TranscribeFile, BleedAndQuietTracksAreLeftOut) {
    struct Case {
        std::vector<std::int16_t> left, right;
        std::vector<std::string> want_runs;
    };
    const std::vector<Case> cases = {
        {{900, 0, 0}, {3600, 0}, {"system.wav", "mic.wav"}},  // 300 and 1800: both kept
        {{900, 0, 0}, {5403, 0, 0}, {"system.wav"}},          // 300 and 1801: the microphone is bleed
        {{799, 1, 0, 0}, {1200, 0, 0}, {"system.wav"}},       // microphone peak 799
        {{100, 0}, {150, 0}, {"call.wav"}},                // both quiet: the whole recording, once
    };
    for (const auto& c : cases) {
        // The log is cleared so runs() sees only this case; the same call.wav is rewritten each
        // time.
        std::filesystem::remove(log_path);
        const auto wav = home.path() / "call.wav";
        write_wav(wav, 2, stereo(c.left, c.right));
        plan({{"*", {{"json", document("en", {{0, 1000, "Words."}}).dump()}}}});
        const Meeting meeting = add_meeting(wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_TRUE(result) << result.error();
        std::vector<std::string> got;
        for (const auto& run : runs()) got.push_back(run["wav"]);
        EXPECT_EQ(got, c.want_runs);
        // The only case with a single run is the one with both sides quiet (means 50 and 75), so
        // the whole file is transcribed and its segments carry no speaker label.
        if (c.want_runs == std::vector<std::string>{"call.wav"}) EXPECT_EQ(result->segments[0].speaker, "");
        EXPECT_TRUE(std::filesystem::is_empty(temp));
    }
}

TEST_F(TranscribeFile, LanguageCarriedFromTheFirstTrackOnlyWhenAuto) {
    struct Case {
        std::string meeting_language;
        std::string first_reports;
        std::string second_argument;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"auto", "en", "en", "en"},
        {"auto", "de", "auto", "de"},
        {"es", "en", "es", "es"},
        {"auto", "zh-CN", "auto", "fr"},  // nothing usable first: the second track names it
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log_path);
        const auto wav = home.path() / "call.wav";
        // Microphone mean 500 beats system 400, so the microphone runs first and its plan entry
        // reports c.first_reports.
        write_wav(wav, 2, stereo({1000, 0}, {800, 0}));
        plan({{"mic.wav", {{"json", document(c.first_reports, {{0, 1000, "One."}}).dump()}}},
              {"system.wav", {{"json", document("fr", {{2000, 3000, "Two."}}).dump()}}}});
        const Meeting meeting = add_meeting(wav, c.meeting_language);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_TRUE(result) << result.error();
        const auto ran = runs();
        ASSERT_EQ(ran.size(), 2u);
        // The first run passes the meeting's language when it has one, otherwise auto.
        EXPECT_EQ(ran[0]["argv"][5], c.meeting_language == "es" ? "es" : "auto");
        // Per the table: an "en" report is passed on to the second run, "de" is stored yet the
        // second run still gets auto, and "zh-CN" is not used, so the second track's "fr" is
        // stored.
        EXPECT_EQ(ran[1]["argv"][5], c.second_argument) << c.first_reports;
        EXPECT_EQ(result->language, c.stored) << c.first_reports;
    }
}

TEST_F(TranscribeFile, FailuresAreStoredAsErrorWithTheirText) {
    struct Case {
        json run;
        std::string want;
    };
    const std::string words = document("en", {{0, 1000, "Words."}}).dump();
    const auto elsewhere = home.path() / "elsewhere.json";
    write_file(elsewhere, words);
    const std::vector<Case> cases = {
        {{{"exit", 1}, {"json", document("en", {{0, 1, "x"}}).dump()}}, "Whisper couldn't transcribe that recording."},
        {{{"signal", 9}}, "Whisper couldn't transcribe that recording."},
        {{{"progress", {"progress = 100%"}}}, "Whisper finished without a transcript."},
        {{{"json", "{\"transcription\": [{\"offsets\": {\"from\": 0"}}, "Whisper's transcript couldn't be read."},
        {{{"json", "<html>not json</html>"}}, "Whisper's transcript couldn't be read."},
        // The document is read only when it is a regular file of its own and of sane size.
        {{{"json_link", elsewhere.string()}}, "Whisper finished without a transcript."},
        {{{"json_fifo", words}}, "Whisper finished without a transcript."},
        {{{"json", words}, {"json_pad", 80 << 20}}, "Whisper's transcript couldn't be read."},
    };
    for (const auto& c : cases) {
        const auto wav = home.path() / "mono.wav";
        // 1600 samples are a tenth of a second.
        write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
        plan({{"*", c.run}});
        const Meeting meeting = add_meeting(wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
        // Each failure is returned and also stored on the meeting with the same text, and the
        // run's temporary folder is removed either way.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
        const Meeting after = stored(meeting.id);
        EXPECT_EQ(after.status, "error");
        EXPECT_EQ(after.error, c.want);
        EXPECT_TRUE(std::filesystem::is_empty(temp));
    }
}

TEST_F(TranscribeFile, MissingToolsAndMeetings) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    plan({{"*", {{"json", document("en", {}).dump()}}}});

    const Meeting no_cli = add_meeting(wav);
    // A folder at the program path counts as whisper-cli missing; this setting holds for the rest
    // of the test.
    env_set("PALLORIN_WHISPER_BIN", home.path().string());  // a folder is no program
    auto result = transcribe_file(*shell, *state, no_cli.id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Whisper is not installed yet. Stay on the preparation screen until the download finishes.");
    EXPECT_EQ(stored(no_cli.id).status, "error");

    // With neither, the model's text is the one given.
    std::filesystem::remove(data_dir / "models" / "ggml-small.bin");
    // With both the program and the model missing, the model's message is the one returned.
    result = transcribe_file(*shell, *state, no_cli.id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download a Whisper model in Settings before transcribing.");

    // An id no meeting has gives the not-found message.
    result = transcribe_file(*shell, *state, "00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "That meeting is no longer on this PC.");
}

TEST_F(TranscribeFile, ModelOfTheChosenSizeWinsOverAnEarlierFolder) {
    const auto other = home.path() / "other-models";
    std::filesystem::create_directories(other);
    write_file(other / "ggml-base.bin", "base");
    env_set("PALLORIN_MODELS_DIR", other.string());
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    plan({{"*", {{"json", document("en", {{0, 10, "Hi."}}).dump()}}}});
    const Meeting meeting = add_meeting(wav);
    ASSERT_TRUE(transcribe_file(*shell, *state, meeting.id));
    // PALLORIN_MODELS_DIR holds only ggml-base.bin, so the chosen small model is taken from
    // data_dir/models and passed after -m.
    EXPECT_EQ(runs()[0]["argv"][1], (data_dir / "models" / "ggml-small.bin").string());
}

TEST_F(TranscribeFile, AnEmptyDocumentStoresAnEmptyTranscript) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    // A document with no transcription array still completes: the transcript is empty and the
    // reported language is kept.
    plan({{"*", {{"json", "{\"result\": {\"language\": \"es\"}}"}}}});
    const Meeting meeting = add_meeting(wav);
    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "transcribed");
    EXPECT_EQ(result->transcript, "");
    EXPECT_EQ(result->language, "es");
}

TEST_F(TranscribeFile, BrokenBytesInTheDocumentAreMendedNotFatal) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    // "caf\xc3" cut inside a character and a raw control character inside the text.
    const std::string raw = "{\"transcription\":[{\"offsets\":{\"from\":0,\"to\":9},\"text\":\"caf\xc3 ok\x07\"}]}";
    // The plan is hex-encoded because the JSON library refuses to dump the invalid UTF-8 in raw;
    // each byte becomes two lowercase digits, high nibble first, so 0xc3 is "c3".
    std::string hex;
    for (unsigned char c : raw) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    plan({{"*", {{"json_hex", hex}}}});
    const Meeting meeting = add_meeting(wav);
    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    // The cut byte becomes U+FFFD (EF BF BD) while the control character \x07 is kept as it is.
    EXPECT_EQ(result->transcript, "caf\xef\xbf\xbd ok\x07");
}

TEST_F(TranscribeFile, SpeakerTurnsLabelAWholeRecording) {
    const auto speaker = home.path() / "two-voices.sh";
    // Turns are in seconds; the segments at 0 to 1500 and 6000 to 7000 fall in the first and
    // second turn, so speaker_00 becomes "1" and speaker_01 becomes "2".
    write_file(speaker, "#!/bin/sh\necho '0.000 -- 5.000 speaker_00'\necho '5.000 -- 10.000 speaker_01'\n");
    ::chmod(speaker.c_str(), 0755);
    env_set("PALLORIN_DIARIZE_BIN", speaker.string());
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(16000, 1000));
    plan({{"*", {{"json", document("en", {{0, 1500, "First voice."}, {6000, 7000, "Second voice."}}).dump()}}}});
    const Meeting meeting = add_meeting(wav);

    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->segments.size(), 2u);
    EXPECT_EQ(result->segments[0].speaker, "1");
    EXPECT_EQ(result->segments[1].speaker, "2");
    EXPECT_EQ(result->transcript, "[speaker 1] First voice.\n[speaker 2] Second voice.");
    EXPECT_NE(read_file(data_dir / "logs" / "pallorin.log").find("Speaker labels applied on this PC."),
              std::string::npos);
}

TEST_F(TranscribeFile, TwoMeetingsAtOnceKeepTheirOwnStems) {
    std::vector<Meeting> meetings;
    for (int i = 0; i < 2; ++i) {
        const auto wav = home.path() / ("call-" + std::to_string(i) + ".wav");
        write_wav(wav, 2, stereo({1000, 0}, {1000, 0}));
        meetings.push_back(add_meeting(wav));
    }
    plan({{"*", {{"progress", {"progress =  50%"}}, {"json", document("en", {{0, 10, "Hi."}}).dump()}}}});
    // Sized before the threads start, so each writes only its own slot and the vector never grows
    // while they run.
    std::vector<std::expected<Meeting, std::string>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // i is captured by value; each thread must see its own index.
        threads.emplace_back([&, i] { results[i] = transcribe_file(*shell, *state, meetings[i].id); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error();
    std::set<std::string> folders;
    // argv[3] is the file after -f; two meetings of two equal tracks make four runs, which must
    // share exactly two folders, one per meeting.
    for (const auto& run : runs()) folders.insert(std::filesystem::path(std::string(run["argv"][3])).parent_path());
    EXPECT_EQ(folders.size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}


// The transcribe-progress payloads the window was sent, in order, with their keys in order.
std::vector<nlohmann::ordered_json> progress_payloads(const std::vector<std::string>& lines) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines) {
        // ordered_json keeps the keys in the order they were sent, so a dump shows meetingId
        // before pct.
        auto value = nlohmann::ordered_json::parse(line);
        if (value.value("event", "") == "transcribe-progress") out.push_back(value["payload"]);
    }
    return out;
}

TEST_F(TranscribeFile, PercentagesPastOneHundredCountAsOneHundred) {
    // whisper-cli has been seen printing 130% and 168%.
    struct Case {
        const char* what;
        std::uint16_t channels;
        json plan;
        std::vector<std::uint32_t> want;
    };
    const json words = document("en", {{0, 1000, "Words."}}).dump();
    const std::vector<Case> cases = {
        {"whole recording", 1,
         {{"*", {{"progress", {"progress =  40%", "progress = 130%", "progress = 168%", "progress = 100%"}}, {"json", words}}}},
         {40, 100, 100}},
        {"two tracks", 2,
         {{"mic.wav", {{"progress", {"progress = 168%"}}, {"json", words}}},
          {"system.wav", {{"progress", {"progress =  20%", "progress = 130%"}}, {"json", words}}}},
         {50, 60, 100, 100, 100}},
    };
    for (const auto& c : cases) {
        {
            // lines builds up across cases, so it is cleared under its lock before each run.
            std::lock_guard lock(lines_mutex);
            lines.clear();
        }
        const auto wav = home.path() / "meeting.wav";
        if (c.channels == 1) {
            write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
        } else {
            write_wav(wav, 2, stereo({1000, 0}, {1000, 0}));
        }
        plan(c.plan);
        const Meeting meeting = add_meeting(wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(progress(), c.want) << c.what;
    }
}

TEST_F(TranscribeFile, AFloodOfPercentagesLeavesNoBacklogBehind) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    const auto printed_all = home.path() / "printed-all";
    // Long lines, so that little of the flood can still wait in the pipe once whisper-cli is done.
    const std::string padding(4000, ' ');
    // Two lines times 10000 repeats make 20000 changes, each line about 4 KB long.
    constexpr int kRepeats = 10000;
    plan({{"*",
           {{"progress", {"progress =" + padding + "1%", "progress =" + padding + "2%"}},
            {"repeat", kRepeats},
            {"touch", printed_all.string()},
            {"json", document("en", {{0, 10, "Hi."}}).dump()}}}});
    const Meeting meeting = add_meeting(wav);

    // A window that takes the first percentage and then nothing until whisper-cli has printed
    // every line and ended.
    std::mutex mutex;
    std::condition_variable woken;
    bool released = false;
    std::vector<std::uint32_t> sent;
    // Replaces the fixture's shell for this run only; its callback parks on the condition variable
    // after the first percentage, releasing the mutex while it waits.
    HeadlessShell slow_window(
        HeadlessShell::Folders{data_dir, home.path() / "bin", home.path() / "lib"},
        HeadlessShell::line_collector([&](std::string line) {
            auto value = json::parse(line);
            if (value.value("event", "") != "transcribe-progress") return;
            std::unique_lock lock(mutex);
            sent.push_back(value["payload"]["pct"]);
            woken.wait(lock, [&] { return released; });
        }));
    // Polls every 10 ms for the file the stub touches once it has printed everything; after 120 s
    // it releases anyway, so a run that never touches it cannot hang the test.
    std::thread releaser([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(printed_all) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex);
        released = true;
        woken.notify_all();
    });
    auto result = transcribe_file(slow_window, *state, meeting.id);
    releaser.join();
    ASSERT_TRUE(result) << result.error();

    // 20000 changes were printed; what waited for the window is a short queue and whatever the
    // pipe still held, and it ends with the latest percentage printed.
    EXPECT_LT(sent.size(), 2u * kRepeats / 10);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 2], 2u);
    EXPECT_EQ(sent.back(), 100u);
}

TEST_F(TranscribeFile, ADocumentLongerThanAnyRealOneIsStillRead) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    // 16 << 20 is 16 MiB of padding.
    plan({{"*", {{"json", document("en", {{0, 1000, "Words."}}).dump()}, {"json_pad", 16 << 20}}}});
    auto result = transcribe_file(*shell, *state, add_meeting(wav).id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->transcript, "Words.");
}

TEST_F(TranscribeFile, ARecordingThatCannotBeReadFailsBeforeAnyRun) {
    plan({{"*", {{"json", document("en", {{0, 1000, "Words."}}).dump()}}}});
    // Not regular files: whisper-cli would wait on the FIFO for ever.
    test_support::StrayFifo fifo(data_dir / "recordings" / "fifo.wav");
    const auto folder = data_dir / "recordings" / "folder.wav";
    std::filesystem::create_directories(folder);
    // Two-channel files whose channels cannot be copied out.
    auto stereo_file = [&](const char* name, const std::string& bytes) {
        write_file(home.path() / name, bytes);
        return home.path() / name;
    };
    struct Case {
        std::filesystem::path wav;
        std::string want;
    };
    // None of these cases may start a run: the check after the loop demands an empty log.
    const std::vector<Case> cases = {
        {fifo.path(), "Couldn't read the recording: not a regular file"},
        {"/dev/null", "Couldn't read the recording: not a regular file"},
        {folder, "Couldn't read the recording: Is a directory (os error 21)"},
        {stereo_file("24-bit.wav", wav_with_format(1, 2, 16000, 24, std::string(12, '\1'))),
         "24-bit samples can't be read as 16-bit integers"},
        {stereo_file("float.wav", wav_with_format(3, 2, 16000, 32, std::string(16, '\0'))),
         "floating-point samples can't be read as 16-bit integers"},
        {stereo_file("rate-0.wav", wav_with_format(1, 2, 0, 16, std::string(8, '\1'))),
         "Couldn't read the recording: the WAV header gives a sample rate of 0"},
    };
    for (const auto& c : cases) {
        const Meeting meeting = add_meeting(c.wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_FALSE(result) << c.wav;
        EXPECT_EQ(result.error(), c.want) << c.wav;
        const Meeting after = stored(meeting.id);
        EXPECT_EQ(after.status, "error") << c.wav;
        EXPECT_EQ(after.error, c.want) << c.wav;
        EXPECT_TRUE(std::filesystem::is_empty(temp)) << c.wav;
    }
    EXPECT_TRUE(runs().empty());
}

TEST_F(TranscribeFile, ATemporaryFolderThatDoesNotExistYetIsMadeWithItsParents) {
    // Also restored by env_kept; here the variable is saved again before being pointed at a folder
    // three levels down that does not exist.
    pallorin::testing::ScopedEnv saved{"TMPDIR"};
    const auto missing = temp / "not" / "made" / "yet";
    env_set("TMPDIR", missing.string());
    const auto wav = home.path() / "call.wav";
    write_wav(wav, 2, stereo({1000, 0}, {800, 0}));
    plan({{"*", {{"json", document("en", {{0, 1000, "Words."}}).dump()}}}});
    const Meeting meeting = add_meeting(wav);
    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "transcribed");
    ASSERT_EQ(runs().size(), 2u);
    // The stem's grandparent is the folder that did not exist, so every missing parent was made;
    // afterwards it is left empty.
    EXPECT_EQ(std::filesystem::path(std::string(runs()[0]["argv"][3])).parent_path().parent_path(), missing);
    EXPECT_TRUE(std::filesystem::is_empty(missing));
}

TEST_F(TranscribeFile, AFailingTrackEndsTheTwoTrackRoad) {
    struct Case {
        std::string failing;
        std::vector<std::string> want_runs;
    };
    // Equal levels: the microphone runs first.
    const std::vector<Case> cases = {
        {"mic.wav", {"mic.wav"}},
        {"system.wav", {"mic.wav", "system.wav"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log_path);
        const auto wav = home.path() / "call.wav";
        write_wav(wav, 2, stereo({1000, 0}, {1000, 0}));
        json runs_plan = {{"mic.wav", {{"json", document("en", {{0, 1000, "Room."}}).dump()}}},
                          {"system.wav", {{"json", document("en", {{2000, 3000, "Call."}}).dump()}}}};
        // The failing track's entry is replaced as a whole, so it exits 1 and writes no document.
        runs_plan[c.failing] = {{"exit", 1}};
        plan(runs_plan);
        const Meeting meeting = add_meeting(wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_FALSE(result) << c.failing;
        EXPECT_EQ(result.error(), "Whisper couldn't transcribe that recording.") << c.failing;
        const Meeting after = stored(meeting.id);
        EXPECT_EQ(after.status, "error") << c.failing;
        EXPECT_EQ(after.error, "Whisper couldn't transcribe that recording.") << c.failing;
        // No partial transcript from a track that succeeded is stored.
        EXPECT_EQ(after.transcript, "") << c.failing;
        std::vector<std::string> got;
        for (const auto& run : runs()) got.push_back(run["wav"]);
        EXPECT_EQ(got, c.want_runs) << c.failing;
        EXPECT_TRUE(std::filesystem::is_empty(temp)) << c.failing;
    }
}

TEST_F(TranscribeFile, AProgramThatCannotStartIsStoredAsError) {
    pallorin::testing::ScopedEnv saved{"PALLORIN_WHISPER_BIN"};
    struct Case {
        const char* name;
        const char* text;
        std::filesystem::perms mode;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"not-executable", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
         "Couldn't start Whisper: Permission denied (os error 13)"},
        {"no-interpreter", "#!/nonexistent/interpreter\n", std::filesystem::perms::owner_all,
         "Couldn't start Whisper: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto program = home.path() / c.name;
        write_file(program, c.text);
        // permissions replaces the whole mode by default, so no execute bit survives from an
        // earlier case.
        std::filesystem::permissions(program, c.mode);
        env_set("PALLORIN_WHISPER_BIN", program.string());
        const auto wav = home.path() / "mono.wav";
        write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
        const Meeting meeting = add_meeting(wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.want);
        const Meeting after = stored(meeting.id);
        EXPECT_EQ(after.status, "error") << c.name;
        EXPECT_EQ(after.error, c.want) << c.name;
    }
}

TEST_F(TranscribeFile, ProgressPayloadsHoldTheMeetingIdThenThePercentage) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
    plan({{"*", {{"progress", {"progress =  40%"}}, {"json", document("en", {{0, 1000, "Words."}}).dump()}}}});
    const Meeting meeting = add_meeting(wav);
    ASSERT_TRUE(transcribe_file(*shell, *state, meeting.id));
    std::vector<std::string> texts;
    {
        std::lock_guard lock(lines_mutex);
        for (const auto& payload : progress_payloads(lines)) texts.push_back(payload.dump());
    }
    // The printed 40 and the closing 100, each as meetingId then pct.
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"meetingId":")" + meeting.id + R"(","pct":40})",
                                               R"({"meetingId":")" + meeting.id + R"(","pct":100})"}));
}

TEST_F(TranscribeFile, ModelInventoryLooksInTheNamedFolderFirst) {
    pallorin::testing::ScopedEnv models_dir{"PALLORIN_MODELS_DIR"};
    pallorin::testing::ScopedEnv whisper_bin{"PALLORIN_WHISPER_BIN"};
    const auto named = home.path() / "named-models";
    const auto own = data_dir / "models";
    std::filesystem::create_directories(named);
    env_set("PALLORIN_MODELS_DIR", named.string());
    struct Case {
        const char* what;
        std::string setting;
        std::vector<std::filesystem::path> files;
        bool program;
        // Compared as exact text, so the order of keys is checked too.
        std::string want;  // the answer's text, keys in their order
    };
    // The path is dumped as a JSON string, so its quoting matches the answer's.
    auto resolved = [](const std::filesystem::path& file) { return json(file.string()).dump(); };
    const std::vector<Case> cases = {
        {"the named folder first", "small", {named / "ggml-small.bin", own / "ggml-small.bin"}, true,
         R"({"whisperReady":true,"small":true,"base":false,"resolved":)" + resolved(named / "ggml-small.bin") +
             R"(,"speakersReady":true})"},
        {"the chosen size in a later folder", "small", {named / "ggml-base.bin", own / "ggml-small.bin"}, true,
         R"({"whisperReady":true,"small":true,"base":true,"resolved":)" + resolved(own / "ggml-small.bin") +
             R"(,"speakersReady":true})"},
        {"base chosen", "base", {named / "ggml-small.bin", own / "ggml-base.bin"}, true,
         R"({"whisperReady":true,"small":true,"base":true,"resolved":)" + resolved(own / "ggml-base.bin") +
             R"(,"speakersReady":true})"},
        {"no program", "small", {named / "ggml-small.bin"}, false,
         R"({"whisperReady":false,"small":true,"base":false,"resolved":)" + resolved(named / "ggml-small.bin") +
             R"(,"speakersReady":true})"},
        {"no model", "small", {}, true,
         R"({"whisperReady":false,"small":false,"base":false,"resolved":null,"speakersReady":true})"},
    };
    for (const auto& c : cases) {
        // Both folders are emptied of both sizes before each case, so only c.files exist.
        for (const auto& folder : {named, own}) {
            for (const char* name : {"ggml-small.bin", "ggml-base.bin"}) std::filesystem::remove(folder / name);
        }
        for (const auto& file : c.files) write_file(file, "model");
        env_set("PALLORIN_WHISPER_BIN", c.program ? whisper.string() : home.path().string());
        Settings settings;
        settings.whisper_model = c.setting;
        ASSERT_TRUE(save_settings(data_dir, settings));
        auto answer = invoke_handler(*state, "model_inventory", json::object());
        // Both levels of the result must hold a value before the answer is dumped.
        ASSERT_TRUE(answer && *answer) << c.what;
        EXPECT_EQ((*answer)->dump(), c.want) << c.what;
    }
}

TEST_F(TranscribeFile, ASpeakerProgramThatPrintsFarTooMuchIsCutOff) {
    pallorin::testing::ScopedEnv diarize{"PALLORIN_DIARIZE_BIN"};
    // 64 MB of turns, far past what any real run prints; what a run that big says is not used.
    const auto speaker = home.path() / "chatty.sh";
    // yes repeats the turn line forever and head stops it at 64,000,000 bytes.
    write_file(speaker, "#!/bin/sh\nyes '0.000 -- 5.000 speaker_00' | head -c 64000000\n");
    ::chmod(speaker.c_str(), 0755);
    env_set("PALLORIN_DIARIZE_BIN", speaker.string());
    auto turns = run_diarization(data_dir, home.path() / "meeting.wav");
    // The streamed size is evaluated only when the assertion fails, that is, when turns holds a
    // value.
    ASSERT_FALSE(turns) << turns->size() << " turns";
    EXPECT_EQ(turns.error(), "Speaker separation ran but did not label anyone.");
}

}  // namespace
}  // namespace pallorin::test
