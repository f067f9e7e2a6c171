// The processing job through pallorin-harness: a stub whisper-cli, a stub speaker program and a
// fake engine, with every meeting-updated the window would see.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../recorder_host/harness_client.hpp"
#include "../support/fake_ollama.hpp"
#include "common/testing/stray_fifo.hpp"
#include "test_support.hpp"

namespace pallorin::test {
namespace {

using nlohmann::json;
using pallorin::testing::FakeOllama;
using pallorin::testing::HarnessClient;

void write_mono_wav(const std::filesystem::path& path) {
    std::string out = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<char>(v)); out.push_back(static_cast<char>(v >> 8)); };
    const std::uint32_t samples = 16000;
    u32(36 + samples * 2);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(i % 2 ? 1000 : static_cast<std::uint16_t>(-1000));
    write_file(path, out);
}

class ProcessingJob : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = home.path() / "com.pallorin.app";
        std::filesystem::create_directories(data_dir / "models" / "diarization");
        write_file(data_dir / "models" / "ggml-small.bin", "model");
        write_file(data_dir / "models" / "diarization" / "segmentation.onnx", "onnx");
        write_file(data_dir / "models" / "diarization" / "embedding.onnx", "onnx");
        speaker = home.path() / "speakers.sh";
        write_file(speaker, "#!/bin/sh\nexit 0\n");
        ::chmod(speaker.c_str(), 0755);
        plan_path = home.path() / "plan.json";
        log_path = home.path() / "runs.log";
        plan({{"*",
               {{"progress", {"progress =  40%", "progress = 100%"}},
                {"json", json({{"result", {{"language", "en"}}},
                               {"transcription", {{{"offsets", {{"from", 0}, {"to", 900}}}, {"text", " We ship on Friday."}}}}})
                             .dump()}}}});
        wav = home.path() / "meeting.wav";
        write_mono_wav(wav);
    }

    void plan(const json& value) { write_file(plan_path, value.dump()); }

    std::unique_ptr<HarnessClient> harness(const std::string& engine_url = "http://127.0.0.1:9") {
        auto client = std::make_unique<HarnessClient>(std::vector<std::string>{
            "XDG_DATA_HOME=" + home.path().string(), "PALLORIN_WHISPER_BIN=" + std::string(PALLORIN_STUB_WHISPER),
            "PALLORIN_DIARIZE_BIN=" + speaker.string(), "STUB_WHISPER_PLAN=" + plan_path.string(),
            "STUB_WHISPER_LOG=" + log_path.string(), "PALLORIN_OLLAMA_URL=" + engine_url});
        EXPECT_TRUE(client->started());
        return client;
    }

    json call(HarnessClient& client, const std::string& cmd, const json& args) {
        const int id = next_id++;
        client.send(id, cmd, args);
        auto answer = client.answer(id);
        EXPECT_TRUE(answer) << cmd;
        return answer ? *answer : json();
    }

    std::string import_meeting(HarnessClient& client, bool notes) {
        json settings = {{"locale", "en"}, {"transcriptLanguage", "auto"}, {"whisperModel", "small"},
                         {"llmModel", "fake-notes"}, {"summaries", notes}, {"diarize", true}};
        EXPECT_EQ(call(client, "set_settings", {{"settings", settings}})["ok"], true);
        json imported = call(client, "import_audio", {{"path", wav.string()}});
        EXPECT_EQ(imported["ok"], true) << imported.dump();
        return imported["value"]["id"];
    }

    // The statuses of every meeting-updated for the meeting, once the job has sent `last`.
    std::vector<std::string> statuses_until(HarnessClient& client, const std::string& id, const std::string& last,
                                            std::size_t count_of_last = 1) {
        std::size_t seen_last = 0;
        client.wait_for_line([&](const json& line) {
            if (line.value("event", "") == "meeting-updated" && line["payload"]["id"] == id &&
                line["payload"]["status"] == last) {
                ++seen_last;
            }
            return seen_last == count_of_last;
        }, std::chrono::seconds(60));
        return updates_so_far(client, id);
    }

    std::vector<std::string> updates_so_far(HarnessClient& client, const std::string& id) {
        std::vector<std::string> statuses;
        for (const auto& line : client.lines()) {
            if (line.value("event", "") == "meeting-updated" && line["payload"]["id"] == id) {
                statuses.push_back(line["payload"]["status"]);
            }
        }
        return statuses;
    }

    int whisper_runs() {
        std::ifstream in(log_path);
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

    TempDir home;
    std::filesystem::path data_dir, speaker, plan_path, log_path, wav;
    int next_id = 1;
};

TEST_F(ProcessingJob, WithoutNotesTheTranscribedMeetingIsSentTwice) {
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    json started = call(*client, "start_processing", {{"meetingId", id}});
    ASSERT_EQ(started["ok"], true);
    EXPECT_EQ(started["value"]["status"], "transcribing");

    EXPECT_EQ(statuses_until(*client, id, "transcribed", 2),
              (std::vector<std::string>{"transcribing", "transcribed", "transcribed"}));
    json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
    EXPECT_EQ(meeting["transcript"], "We ship on Friday.");
    EXPECT_EQ(meeting["language"], "en");

    // A meeting that needs nothing more is answered as it is and starts nothing.
    json again = call(*client, "start_processing", {{"meetingId", id}});
    EXPECT_EQ(again["value"]["status"], "transcribed");
    EXPECT_EQ(whisper_runs(), 1);
}

TEST_F(ProcessingJob, WithNotesTheMeetingEndsReady) {
    FakeOllama engine;
    engine.queue("/api/generate", FakeOllama::generation({"- Ship", " on Friday."}));
    auto client = harness(engine.base_url());
    const std::string id = import_meeting(*client, true);
    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);

    EXPECT_EQ(statuses_until(*client, id, "ready"),
              (std::vector<std::string>{"transcribing", "transcribed", "summarizing", "ready"}));
    json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
    EXPECT_EQ(meeting["summaryMd"], "- Ship on Friday.");
    EXPECT_EQ(meeting["error"], "");
}

TEST_F(ProcessingJob, EachFailingStepEndsInErrorWithItsText) {
    struct Case {
        json whisper;
        bool notes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"exit", 1}}, false, "Whisper couldn't transcribe that recording."},
        {{{"json", json({{"transcription", {{{"offsets", {{"from", 0}}}, {"text", "Hi there."}}}}}).dump()}},
         true,
         "Pallorin's local engine is not running. Close the app and open it again so it can start its own engine."},
    };
    for (const auto& c : cases) {
        plan({{"*", c.whisper}});
        auto client = harness();
        const std::string id = import_meeting(*client, c.notes);
        ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);
        const auto statuses = statuses_until(*client, id, "error");
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "error");
        json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
        EXPECT_EQ(meeting["status"], "error");
        EXPECT_EQ(meeting["error"], c.want);
        const std::string log = read_file(data_dir / "logs" / "pallorin.log");
        EXPECT_NE(log.find("Processing failed for " + id + ": " + c.want), std::string::npos);
    }
}

TEST_F(ProcessingJob, TwoStartsAtOnceRunOneJob) {
    plan({{"*",
           {{"progress", {"progress =  10%"}},
            {"json", json({{"transcription", {{{"offsets", {{"from", 0}}}, {"text", "Once."}}}}}).dump()}}}});
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    client->send(100, "start_processing", {{"meetingId", id}});
    client->send(101, "start_processing", {{"meetingId", id}});
    auto first = client->answer(100);
    auto second = client->answer(101);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["ok"], true);
    EXPECT_EQ((*second)["ok"], true);
    statuses_until(*client, id, "transcribed", 2);
    EXPECT_EQ(whisper_runs(), 1);
}

TEST_F(ProcessingJob, ForcedStartTranscribesAgain) {
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);
    statuses_until(*client, id, "transcribed", 2);
    json forced = call(*client, "start_processing", {{"meetingId", id}, {"force", true}});
    EXPECT_EQ(forced["value"]["status"], "transcribing");
    statuses_until(*client, id, "transcribed", 4);
    EXPECT_EQ(whisper_runs(), 2);
}

TEST_F(ProcessingJob, StartDecidesFromTranscriptNotesSettingsAndForce) {
    struct Case {
        std::string notes;
        std::optional<bool> summaries;
        bool force;
        std::string want;  // the status answered; "transcribed" means nothing was started
    };
    const std::vector<Case> cases = {
        {"Notes.", true, false, "transcribed"},
        {"", std::nullopt, false, "transcribed"},
        {"", false, false, "transcribed"},
        {"", true, false, "summarizing"},
        {"Notes.", true, true, "transcribing"},
    };
    for (const auto& c : cases) {
        auto client = harness();
        const std::string id = import_meeting(*client, false);
        json settings = {{"locale", "en"},     {"transcriptLanguage", "auto"}, {"whisperModel", "small"},
                         {"llmModel", "fake"}, {"summaries", nullptr},         {"diarize", true}};
        if (c.summaries) settings["summaries"] = *c.summaries;
        ASSERT_EQ(call(*client, "set_settings", {{"settings", settings}})["ok"], true);
        run_sqlite(data_dir / "meetings.db", "UPDATE meetings SET transcript = 'Said before.', summary_md = '" +
                                                 c.notes + "', status = 'transcribed' WHERE id = '" + id + "';");

        json started = call(*client, "start_processing", {{"meetingId", id}, {"force", c.force}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        EXPECT_EQ(started["value"]["status"], c.want) << c.notes << " " << c.force;
        if (c.want == "transcribed") {
            // Events reach the harness's output before the answer: none was sent.
            EXPECT_TRUE(updates_so_far(*client, id).empty());
        } else if (c.want == "summarizing") {
            // The notes fail here: no engine runs.
            EXPECT_EQ(statuses_until(*client, id, "error"),
                      (std::vector<std::string>{"summarizing", "summarizing", "summarizing", "error"}));
        } else {
            // Transcribing again empties the notes, so with notes on they are due again.
            EXPECT_EQ(statuses_until(*client, id, "error"),
                      (std::vector<std::string>{"transcribing", "transcribed", "summarizing", "error"}));
        }
    }
}

TEST_F(ProcessingJob, AMeetingThatIsGoneAnswersItsText) {
    auto client = harness();
    json answer = call(*client, "start_processing", {{"meetingId", "00000000-0000-4000-8000-000000000000"}});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "That meeting is no longer on this PC.");
    answer = call(*client, "start_processing", {{"meetingId", "x"}, {"force", "yes"}});
    EXPECT_EQ(answer["ok"], false);
}

// The real whisper-cli beside the harness, on a random-weight model: whatever it hears, the
// meeting ends transcribed and its transcript file is written.
TEST_F(ProcessingJob, TheBuiltWhisperCliTranscribesThroughTheHarness) {
    const auto model = data_dir / "models" / "ggml-small.bin";
    SpawnOptions make_model;
    make_model.argv = {"/usr/bin/python3", std::string(PALLORIN_SOURCE_DIR) + "/scripts/make-whisper-model.py",
                       "--size", "tiny-test", model.string()};
    auto made = run_to_end(make_model, std::chrono::seconds(120));
    ASSERT_TRUE(made && made->exited_ok());

    auto client = std::make_unique<HarnessClient>(std::vector<std::string>{
        "XDG_DATA_HOME=" + home.path().string(), "PALLORIN_WHISPER_BIN=", "PALLORIN_DIARIZE_BIN=" + speaker.string()});
    const std::string id = import_meeting(*client, false);
    json answer = call(*client, "transcribe_file", {{"meetingId", id}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["status"], "transcribed");
    EXPECT_TRUE(answer["value"]["transcript"].is_string());
    EXPECT_TRUE(std::filesystem::exists(data_dir / "transcripts" / (id + ".md")));
    bool saw_done = false;
    for (const auto& line : client->lines()) {
        if (line.value("event", "") == "transcribe-progress" && line["payload"]["pct"] == 100) saw_done = true;
    }
    EXPECT_TRUE(saw_done);
}

TEST_F(ProcessingJob, ARecordingReplacedByAFifoEndsInErrorAndTheHarnessAnswersOn) {
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    const std::filesystem::path recording =
        std::string(call(*client, "get_meeting", {{"meetingId", id}})["value"]["wavPath"]);
    std::filesystem::remove(recording);
    test_support::StrayFifo fifo(recording);

    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);
    const auto statuses = statuses_until(*client, id, "error");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "error");
    json meeting = call(*client, "get_meeting", {{"meetingId", id}});
    EXPECT_EQ(meeting["value"]["status"], "error");
    EXPECT_EQ(meeting["value"]["error"], "Couldn't read the recording: not a regular file");
    EXPECT_EQ(whisper_runs(), 0);
}

}  // namespace
}  // namespace pallorin::test
