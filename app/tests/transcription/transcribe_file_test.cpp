// transcribe_file on a real library and real WAV files, with a stub whisper-cli that prints and
// writes what each test asks of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library.hpp"
#include "../support/scoped_env.hpp"
#include "core_fixture.hpp"
#include "platform/env.hpp"
#include "whisper/transcribe.hpp"

namespace pallorin::test {
namespace {

using nlohmann::json;

// 16 kHz 16-bit PCM; samples interleaved by channel.
void write_wav(const std::filesystem::path& path, std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    std::string out = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<char>(v)); out.push_back(static_cast<char>(v >> 8)); };
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(16000);
    u32(16000 * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out += "data";
    u32(data);
    for (auto s : samples) u16(static_cast<std::uint16_t>(s));
    write_file(path, out);
}

// One second of a repeating pattern per channel: its mean absolute value and peak are exact.
std::vector<std::int16_t> stereo(const std::vector<std::int16_t>& left, const std::vector<std::int16_t>& right) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < 16000; ++i) {
        samples.push_back(left[i % left.size()]);
        samples.push_back(right[i % right.size()]);
    }
    return samples;
}

json document(const std::string& language, const std::vector<std::tuple<int, int, std::string>>& pieces) {
    json doc = {{"result", {{"language", language}}}, {"transcription", json::array()}};
    for (const auto& [from, to, text] : pieces) {
        doc["transcription"].push_back({{"offsets", {{"from", from}, {"to", to}}}, {"text", text}});
    }
    return doc;
}

class TranscribeFile : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        temp = home.path() / "tmp";
        std::filesystem::create_directories(temp);
        std::filesystem::create_directories(data_dir / "models" / "diarization");
        write_file(data_dir / "models" / "ggml-small.bin", "model");
        write_file(data_dir / "models" / "diarization" / "segmentation.onnx", "onnx");
        write_file(data_dir / "models" / "diarization" / "embedding.onnx", "onnx");
        // A speaker program that finds nobody: labels stay as transcription left them.
        const auto speaker = home.path() / "speakers.sh";
        write_file(speaker, "#!/bin/sh\nexit 0\n");
        ::chmod(speaker.c_str(), 0755);
        // whisper-cli's folder goes into LD_LIBRARY_PATH; a copy in a folder of its own shows it.
        const auto bin = home.path() / "whisper-bin";
        std::filesystem::create_directories(bin);
        whisper = bin / "whisper-cli";
        std::filesystem::copy_file(PALLORIN_STUB_WHISPER, whisper);
        plan_path = home.path() / "plan.json";
        log_path = home.path() / "runs.log";
        env_set("PALLORIN_WHISPER_BIN", whisper.string());
        env_set("PALLORIN_DIARIZE_BIN", speaker.string());
        env_set("STUB_WHISPER_PLAN", plan_path.string());
        env_set("STUB_WHISPER_LOG", log_path.string());
        env_set("TMPDIR", temp.string());
        env_unset("PALLORIN_MODELS_DIR");
    }

    void plan(const json& value) { write_file(plan_path, value.dump()); }

    Meeting add_meeting(const std::filesystem::path& wav, const std::string& language = "auto") {
        auto meeting = insert_meeting(*state, wav.string(), 1000);
        EXPECT_TRUE(meeting) << meeting.error();
        auto library = library_guard();
        EXPECT_TRUE(update_meeting_language(*library, meeting->id, language));
        return *meeting;
    }

    std::vector<json> runs() {
        std::vector<json> out;
        std::ifstream in(log_path);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    std::vector<std::uint32_t> progress() {
        std::lock_guard lock(lines_mutex);
        std::vector<std::uint32_t> out;
        for (const auto& line : lines) {
            auto value = json::parse(line);
            if (value.value("event", "") == "transcribe-progress") out.push_back(value["payload"]["pct"]);
        }
        return out;
    }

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

    auto result = transcribe_file(*shell, *state, meeting.id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "transcribed");
    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(result->transcript, "Hello there. General Kenobi.");
    ASSERT_EQ(result->segments.size(), 2u);
    EXPECT_EQ(result->segments[0].speaker, "");
    EXPECT_EQ(stored(meeting.id), *result);
    EXPECT_EQ(progress(), (std::vector<std::uint32_t>{10, 55, 5, 100, 100}));

    const auto ran = runs();
    ASSERT_EQ(ran.size(), 1u);
    const auto& argv = ran[0]["argv"];
    ASSERT_EQ(argv.size(), 15u);
    const std::vector<std::string> fixed = {"-m", (data_dir / "models" / "ggml-small.bin").string(), "-f",
                                            wav.string(), "-l", "auto", "-oj", "-of"};
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(argv[i], fixed[i]);
    const std::vector<std::string> tail = {"-pp", "-nth", "0.8", "-nf", "-t", "4"};
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(argv[9 + i], tail[i]);
    EXPECT_EQ(ran[0]["ld_library_path"], whisper.parent_path().string());
    const std::string stem = argv[8];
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
    EXPECT_EQ(ran[0]["wav"], "system.wav");
    EXPECT_EQ(ran[1]["wav"], "mic.wav");
    EXPECT_EQ(ran[1]["argv"][5], "en");  // the language found on the first track
    EXPECT_EQ(progress(), (std::vector<std::uint32_t>{25, 50, 75, 100, 100, 100}));
    ASSERT_EQ(result->segments.size(), 2u);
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
        write_wav(wav, 2, stereo({1000, 0}, {800, 0}));
        plan({{"mic.wav", {{"json", document(c.first_reports, {{0, 1000, "One."}}).dump()}}},
              {"system.wav", {{"json", document("fr", {{2000, 3000, "Two."}}).dump()}}}});
        const Meeting meeting = add_meeting(wav, c.meeting_language);
        auto result = transcribe_file(*shell, *state, meeting.id);
        ASSERT_TRUE(result) << result.error();
        const auto ran = runs();
        ASSERT_EQ(ran.size(), 2u);
        EXPECT_EQ(ran[0]["argv"][5], c.meeting_language == "es" ? "es" : "auto");
        EXPECT_EQ(ran[1]["argv"][5], c.second_argument) << c.first_reports;
        EXPECT_EQ(result->language, c.stored) << c.first_reports;
    }
}

TEST_F(TranscribeFile, FailuresAreStoredAsErrorWithTheirText) {
    struct Case {
        json run;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"exit", 1}, {"json", document("en", {{0, 1, "x"}}).dump()}}, "Whisper couldn't transcribe that recording."},
        {{{"signal", 9}}, "Whisper couldn't transcribe that recording."},
        {{{"progress", {"progress = 100%"}}}, "Whisper finished without a transcript."},
        {{{"json", "{\"transcription\": [{\"offsets\": {\"from\": 0"}}, "Whisper's transcript couldn't be read."},
        {{{"json", "<html>not json</html>"}}, "Whisper's transcript couldn't be read."},
    };
    for (const auto& c : cases) {
        const auto wav = home.path() / "mono.wav";
        write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
        plan({{"*", c.run}});
        const Meeting meeting = add_meeting(wav);
        auto result = transcribe_file(*shell, *state, meeting.id);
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
    env_set("PALLORIN_WHISPER_BIN", home.path().string());  // a folder is no program
    auto result = transcribe_file(*shell, *state, no_cli.id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Whisper is not installed yet. Stay on the preparation screen until the download finishes.");
    EXPECT_EQ(stored(no_cli.id).status, "error");

    // With neither, the model's text is the one given.
    std::filesystem::remove(data_dir / "models" / "ggml-small.bin");
    result = transcribe_file(*shell, *state, no_cli.id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download a Whisper model in Settings before transcribing.");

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
    EXPECT_EQ(runs()[0]["argv"][1], (data_dir / "models" / "ggml-small.bin").string());
}

TEST_F(TranscribeFile, AnEmptyDocumentStoresAnEmptyTranscript) {
    const auto wav = home.path() / "mono.wav";
    write_wav(wav, 1, std::vector<std::int16_t>(1600, 1000));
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
    EXPECT_EQ(result->transcript, "caf\xef\xbf\xbd ok\x07");
}

TEST_F(TranscribeFile, SpeakerTurnsLabelAWholeRecording) {
    const auto speaker = home.path() / "two-voices.sh";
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
    std::vector<std::expected<Meeting, std::string>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] { results[i] = transcribe_file(*shell, *state, meetings[i].id); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error();
    std::set<std::string> folders;
    for (const auto& run : runs()) folders.insert(std::filesystem::path(std::string(run["argv"][3])).parent_path());
    EXPECT_EQ(folders.size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}

}  // namespace
}  // namespace pallorin::test
