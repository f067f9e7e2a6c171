// The processing job through pallorin-harness: a stub whisper-cli, a stub speaker program and a
// fake engine, with every meeting-updated the window would see.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "../recorder_host/harness_client.hpp"
#include "../support/fake_ollama.hpp"
#include "../support/scoped_env.hpp"
#include "commands/dispatcher.hpp"
#include "commands/processing_job.hpp"
#include "common/testing/stray_fifo.hpp"
#include "core/library.hpp"
#include "core_fixture.hpp"
#include "test_support.hpp"

namespace pallorin::test {
namespace {

using nlohmann::json;
using pallorin::testing::FakeOllama;
using pallorin::testing::HarnessClient;
using pallorin::testing::ScopedEnv;

// Builds a canonical 44-byte-header PCM WAV by hand and writes it in one go. The recording holds
// 16000 mono 16-bit samples at 16000 Hz, so it lasts one second and carries 32000 data bytes.
void write_mono_wav(const std::filesystem::path& path) {
    std::string out = "RIFF";
    // Appends v as four little-endian bytes, low byte first. For example, 16 becomes the bytes
    // 0x10 0x00 0x00 0x00, the byte order the WAV header fields require.
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<char>(v)); out.push_back(static_cast<char>(v >> 8)); };
    const std::uint32_t samples = 16000;
    // The RIFF size counts everything after this field. That is 4 bytes of "WAVE", 8 + 16 for the
    // fmt chunk and 8 for the data chunk header, which is 36, plus 32000 sample bytes, giving
    // 32036.
    u32(36 + samples * 2);
    out += "WAVEfmt ";
    // fmt chunk fields in order: chunk size 16, format 1 (PCM), 1 channel, 16000 samples per
    // second, byte rate 16000 × 2 = 32000, block align 2 bytes per frame, 16 bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(samples * 2);
    // Even samples are -1000 and odd ones +1000, a square wave loud enough to count as sound.
    // Casting -1000 to uint16_t gives 64536, whose two little-endian bytes equal those of int16_t
    // -1000.
    for (std::uint32_t i = 0; i < samples; ++i) u16(i % 2 ? 1000 : static_cast<std::uint16_t>(-1000));
    write_file(path, out);
}

// Settings as the page sends them; notes on, off, or never chosen.
json settings_with(std::optional<bool> notes) {
    // "summaries" is null when no choice was made, so a settings file can hold notes on, off or
    // unset. Several tests rely on unset behaving like off.
    return {{"locale", "en"},
            {"transcriptLanguage", "auto"},
            {"whisperModel", "small"},
            {"llmModel", "fake-notes"},
            {"summaries", notes ? json(*notes) : json(nullptr)},
            {"diarize", true}};
}

// The programs a job runs, as stand-ins in a test's folder: a stub whisper-cli that follows its
// plan file, a speaker program that finds nobody, the models both look for, and a recording.
class StubTools {
protected:
    // Must run before any other StubTools member, since it fills the paths those members use. It
    // places the model files the job checks for, a speaker script that exits 0, a plan file and
    // the recording.
    void install_tools(const std::filesystem::path& folder, const std::filesystem::path& data) {
        std::filesystem::create_directories(data / "models" / "diarization");
        write_file(data / "models" / "ggml-small.bin", "model");
        write_file(data / "models" / "diarization" / "segmentation.onnx", "onnx");
        write_file(data / "models" / "diarization" / "embedding.onnx", "onnx");
        speaker = folder / "speakers.sh";
        // speaker is assigned first because speaker_does writes to that path.
        speaker_does("exit 0");
        plan_path = folder / "plan.json";
        log_path = folder / "runs.log";
        // The default plan under the key "*": two progress lines and one segment from 0 to 900 ms.
        // Its text starts with a space, while the tests expect the stored transcript as "We ship
        // on Friday." without it.
        plan({{"*",
               {{"progress", {"progress =  40%", "progress = 100%"}},
                {"json", json({{"result", {{"language", "en"}}},
                               {"transcription", {{{"offsets", {{"from", 0}, {"to", 900}}}, {"text", " We ship on Friday."}}}}})
                             .dump()}}}});
        // The tests import this recording through import_audio, or seed it into the library.
        wav = folder / "meeting.wav";
        write_mono_wav(wav);
    }

    // Replaces the whole plan file. Tests call it before starting the harness or job whose whisper
    // runs should follow the new plan.
    void plan(const json& value) { write_file(plan_path, value.dump()); }

    // The speaker program's shell script after its first line.
    void speaker_does(const std::string& script) {
        // The script gets a /bin/sh first line and is made executable, so the job can run it
        // directly. Rewriting it keeps the same path, so no environment change is needed.
        write_file(speaker, "#!/bin/sh\n" + script + "\n");
        ::chmod(speaker.c_str(), 0755);
    }

    // Counts lines in the log, one per whisper run as the tests use it. A missing log opens as a
    // failed stream, getline stops at once, and the count is 0.
    int whisper_runs() {
        std::ifstream in(log_path);
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

    // Shared by both fixtures. All four are relative to the folder given to install_tools.
    std::filesystem::path speaker, plan_path, log_path, wav;
};

// Runs the app as a separate pallorin-harness process and talks to it with numbered commands. The
// meeting-updated events it prints are read back as the window would see them.
class ProcessingJob : public ::testing::Test, protected StubTools {
protected:
    void SetUp() override {
        // The harness gets XDG_DATA_HOME set to home, so its library, logs, settings and models
        // are expected under this folder.
        data_dir = home.path() / "com.pallorin.app";
        // Tools and plan live beside data_dir in home, so each test gets its own set.
        install_tools(home.path(), data_dir);
    }

    // The default engine URL is one where, as the second failing case expects, no engine answers.
    // Tests that need notes pass a FakeOllama URL instead.
    std::unique_ptr<HarnessClient> harness(const std::string& engine_url = "http://127.0.0.1:9") {
        auto client = std::make_unique<HarnessClient>(std::vector<std::string>{
            "XDG_DATA_HOME=" + home.path().string(), "PALLORIN_WHISPER_BIN=" + std::string(PALLORIN_STUB_WHISPER),
            "PALLORIN_DIARIZE_BIN=" + speaker.string(), "STUB_WHISPER_PLAN=" + plan_path.string(),
            "STUB_WHISPER_LOG=" + log_path.string(), "PALLORIN_OLLAMA_URL=" + engine_url});
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(client->started());
        return client;
    }

    // Ids come from next_id, so each answer can be matched to its command. With no answer, a null
    // json is returned; indexing it yields null, so the caller's comparisons fail instead of
    // crashing.
    json call(HarnessClient& client, const std::string& cmd, const json& args) {
        const int id = next_id++;
        client.send(id, cmd, args);
        auto answer = client.answer(id);
        EXPECT_TRUE(answer) << cmd;
        return answer ? *answer : json();
    }

    void set_notes(HarnessClient& client, std::optional<bool> notes) {
        // Notes are set before each import, so the harness's settings at start_processing time are
        // known.
        EXPECT_EQ(call(client, "set_settings", {{"settings", settings_with(notes)}})["ok"], true);
    }

    std::string import_meeting(HarnessClient& client, bool notes) {
        // The notes choice is stored first, through set_settings.
        set_notes(client, notes);
        json imported = call(client, "import_audio", {{"path", wav.string()}});
        EXPECT_EQ(imported["ok"], true) << imported.dump();
        // The meeting id the harness assigned, used by every later command for this meeting.
        return imported["value"]["id"];
    }

    // The statuses of every meeting-updated for the meeting, once the job has sent `last`.
    std::vector<std::string> statuses_until(HarnessClient& client, const std::string& id, const std::string& last,
                                            std::size_t count_of_last = 1) {
        // Counts matching events until `last` has appeared count_of_last times, waiting up to 60
        // seconds. The full status list is then re-read from all lines the client has collected,
        // not only the ones seen while waiting.
        std::size_t seen_last = 0;
        client.wait_for_line([&](const json& line) {
            if (line.value("event", "") == "meeting-updated" && line["payload"]["id"] == id &&
                line["payload"]["status"] == last) {
                ++seen_last;
            }
            // Stops waiting exactly when the count is reached. For example, with count 2 the first
            // "transcribed" does not end the wait.
            return seen_last == count_of_last;
        }, std::chrono::seconds(60));
        return updates_so_far(client, id);
    }

    // Collects every meeting-updated status for this id, in order of arrival, from all lines
    // received so far.
    std::vector<std::string> updates_so_far(HarnessClient& client, const std::string& id) {
        std::vector<std::string> statuses;
        for (const auto& line : client.lines()) {
            if (line.value("event", "") == "meeting-updated" && line["payload"]["id"] == id) {
                statuses.push_back(line["payload"]["status"]);
            }
        }
        return statuses;
    }

    // One temporary home per test. Loops that start several harnesses share it, so meetings from
    // earlier cases stay in the library.
    TempDir home;
    std::filesystem::path data_dir;
    // Starts at 1. TwoStartsAtOnceRunOneJob sends its own ids, 100 and 101, directly.
    int next_id = 1;
};

// Without notes the job sends "transcribed" twice and ends there. A later start without force
// returns the stored status and runs nothing.
TEST_F(ProcessingJob, WithoutNotesTheTranscribedMeetingIsSentTwice) {
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    json started = call(*client, "start_processing", {{"meetingId", id}});
    ASSERT_EQ(started["ok"], true);
    EXPECT_EQ(started["value"]["status"], "transcribing");

    // The count is 2 because "transcribed" is sent twice. Waiting for only the first could compare
    // the list before the second event arrives.
    EXPECT_EQ(statuses_until(*client, id, "transcribed", 2),
              (std::vector<std::string>{"transcribing", "transcribed", "transcribed"}));
    json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
    EXPECT_EQ(meeting["transcript"], "We ship on Friday.");
    EXPECT_EQ(meeting["language"], "en");

    // A meeting that needs nothing more is answered as it is and starts nothing.
    json again = call(*client, "start_processing", {{"meetingId", id}});
    EXPECT_EQ(again["value"]["status"], "transcribed");
    // Still one run: the second start_processing did not launch whisper again.
    EXPECT_EQ(whisper_runs(), 1);
}

TEST_F(ProcessingJob, WithNotesTheMeetingEndsReady) {
    FakeOllama engine;
    // The two queued chunks join into the notes "- Ship on Friday.", which the meeting must hold
    // at the end.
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

// Each case changes one step. A whisper exit code of 1 fails transcription. A valid transcription
// with notes on and no engine at the default URL fails summarizing. The text shown must also
// appear in the log.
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
        // The plan is rewritten before the harness starts, so that case's whisper run follows it.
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
        // The log is read from the harness's data folder. The failure must be logged as
        // "Processing failed for <id>: <text>".
        const std::string log = read_file(data_dir / "logs" / "pallorin.log");
        EXPECT_NE(log.find("Processing failed for " + id + ": " + c.want), std::string::npos);
    }
}

// Both starts are sent before either answer is read, so they reach the harness close together.
// Both are answered ok, yet whisper runs once.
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
    // Waits for the job's two "transcribed" events, so whisper_runs is read after the only run has
    // finished.
    statuses_until(*client, id, "transcribed", 2);
    EXPECT_EQ(whisper_runs(), 1);
}

// force: true restarts transcription even for a meeting that is already transcribed.
TEST_F(ProcessingJob, ForcedStartTranscribesAgain) {
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);
    statuses_until(*client, id, "transcribed", 2);
    json forced = call(*client, "start_processing", {{"meetingId", id}, {"force", true}});
    EXPECT_EQ(forced["value"]["status"], "transcribing");
    // The count is 4 because statuses_until counts over every line so far: two "transcribed" from
    // the first job plus two from the forced one.
    statuses_until(*client, id, "transcribed", 4);
    EXPECT_EQ(whisper_runs(), 2);
}

// The meeting is put into the library directly as transcribed, with or without notes. What
// start_processing answers then depends only on the notes text, the notes setting and force.
TEST_F(ProcessingJob, StartDecidesFromTranscriptNotesSettingsAndForce) {
    struct Case {
        std::string notes;
        std::optional<bool> summaries;
        bool force;
        std::string want;  // the status answered; "transcribed" means nothing was started
    };
    // The rules these cases check: existing notes mean nothing starts. Notes unset or off mean
    // nothing starts. Notes on and empty mean summarizing. Force always means transcribing again.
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
        set_notes(*client, c.summaries);
        // The case texts hold no quote character, so plain string concatenation forms valid SQL
        // here.
        run_sqlite(data_dir / "meetings.db", "UPDATE meetings SET transcript = 'Said before.', summary_md = '" +
                                                 c.notes + "', status = 'transcribed' WHERE id = '" + id + "';");

        json started = call(*client, "start_processing", {{"meetingId", id}, {"force", c.force}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        EXPECT_EQ(started["value"]["status"], c.want) << c.notes << " " << c.force;
        // An empty update list right after the answer is meaningful only because events are
        // printed before the answer, as the comment below says.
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
    // A well-formed id that is not in the library gets the shown text. The second call, with a
    // malformed id and a non-boolean force, only has to fail.
    json answer = call(*client, "start_processing", {{"meetingId", "00000000-0000-4000-8000-000000000000"}});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "That meeting is no longer on this PC.");
    answer = call(*client, "start_processing", {{"meetingId", "x"}, {"force", "yes"}});
    EXPECT_EQ(answer["ok"], false);
}

// A job cut off by the program's end leaves its working status behind with nothing running. The
// page asks again without force, and the work resumes: a transcription runs again, a cut-off
// summarizing writes the notes when they are due and otherwise goes back to "transcribed".
TEST_F(ProcessingJob, WorkCutOffByTheProgramsEndResumesWithoutForce) {
    // The stored status is what a program that ended mid-job left. The expected list starts with
    // the status start_processing answers, followed by every meeting-updated.
    struct Case {
        std::string stored;
        std::optional<bool> notes;
        std::vector<std::string> statuses;  // every meeting-updated, start_processing's first
        int whisper_runs;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {"transcribing", false, {"transcribing", "transcribed", "transcribed"}, 1, ""},
        {"transcribing", true, {"transcribing", "transcribed", "summarizing", "ready"}, 1, "- Ship on Friday."},
        {"summarizing", true, {"summarizing", "summarizing", "summarizing", "ready"}, 0, "- Ship on Friday."},
        {"summarizing", false, {"summarizing", "transcribed", "transcribed"}, 0, ""},
        {"summarizing", std::nullopt, {"summarizing", "transcribed", "transcribed"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored + " with notes " + (c.notes ? (*c.notes ? "on" : "off") : "unset"));
        // Removes the log so whisper_runs counts only this case's runs.
        std::filesystem::remove(log_path);
        FakeOllama engine;
        engine.queue("/api/generate", FakeOllama::generation({"- Ship", " on Friday."}));
        auto client = harness(engine.base_url());
        // Imports with notes off, then applies the case's notes setting, so only the case value is
        // in effect at start.
        const std::string id = import_meeting(*client, false);
        set_notes(*client, c.notes);
        // What the ended program left: a transcript from before and the status it was working in.
        run_sqlite(data_dir / "meetings.db", "UPDATE meetings SET transcript = 'Said before.', summary_md = '', status = " +
                                                 sql_text(c.stored) + " WHERE id = " + sql_text(id) + ";");

        json started = call(*client, "start_processing", {{"meetingId", id}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        EXPECT_EQ(started["value"]["status"], c.statuses.front());
        // How many times the final status occurs in the expected list. For "transcribing",
        // "transcribed", "transcribed" it is 2. For "summarizing" ×3 then "ready" it is 1.
        const auto last_count = std::count(c.statuses.begin(), c.statuses.end(), c.statuses.back());
        EXPECT_EQ(statuses_until(*client, id, c.statuses.back(), last_count), c.statuses);
        EXPECT_EQ(whisper_runs(), c.whisper_runs);

        json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
        EXPECT_EQ(meeting["status"], c.statuses.back());
        EXPECT_EQ(meeting["summaryMd"], c.summary);
        EXPECT_EQ(meeting["error"], "");
        // If whisper ran, the transcript is replaced with the plan's text; otherwise the seeded
        // "Said before." stays.
        EXPECT_EQ(meeting["transcript"], c.whisper_runs > 0 ? "We ship on Friday." : "Said before.");
        // One generate request exactly when notes are expected; none when the meeting returns to
        // "transcribed".
        EXPECT_EQ(engine.requests("/api/generate").size(), c.summary.empty() ? 0u : 1u);
    }
}

// With notes on and an empty transcription, the job ends "transcribed" without asking the engine.
TEST_F(ProcessingJob, NotesOnAndAnEmptyTranscriptEndTranscribed) {
    // The plan gives a language but an empty transcription array.
    plan({{"*", {{"json", json({{"result", {{"language", "en"}}}, {"transcription", json::array()}}).dump()}}}});
    FakeOllama engine;
    auto client = harness(engine.base_url());
    const std::string id = import_meeting(*client, true);
    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);

    EXPECT_EQ(statuses_until(*client, id, "transcribed", 2),
              (std::vector<std::string>{"transcribing", "transcribed", "transcribed"}));
    json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
    EXPECT_EQ(meeting["status"], "transcribed");
    EXPECT_EQ(meeting["transcript"], "");
    EXPECT_EQ(meeting["error"], "");
    EXPECT_TRUE(engine.requests("/api/generate").empty());
}

// The job read notes on when it began; they are switched off while it transcribes (the speaker
// program, which runs inside the transcription, stores the new settings).
TEST_F(ProcessingJob, NotesSwitchedOffWhileTheJobRunsEndInErrorNotesOff) {
    // The speaker script overwrites the harness's settings.json with notes off. It runs during
    // transcription, so the change lands after the job has read notes as on.
    const auto off = home.path() / "notes-off.json";
    write_file(off, settings_with(false).dump());
    // The file is copied, then the script exits 0, so diarization itself still succeeds.
    speaker_does("/bin/cp " + off.string() + " " + (data_dir / "settings.json").string() + "\nexit 0");
    FakeOllama engine;
    auto client = harness(engine.base_url());
    const std::string id = import_meeting(*client, true);
    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);

    EXPECT_EQ(statuses_until(*client, id, "error"),
              (std::vector<std::string>{"transcribing", "transcribed", "summarizing", "error"}));
    json meeting = call(*client, "get_meeting", {{"meetingId", id}})["value"];
    EXPECT_EQ(meeting["status"], "error");
    // The error stored in this case is "notes_off", and the transcript from the run is kept.
    EXPECT_EQ(meeting["error"], "notes_off");
    EXPECT_EQ(meeting["transcript"], "We ship on Friday.");
    EXPECT_NE(read_file(data_dir / "logs" / "pallorin.log").find("Processing failed for " + id + ": notes_off"),
              std::string::npos);
    EXPECT_TRUE(engine.requests("/api/generate").empty());
}

// The real whisper-cli beside the harness, on a random-weight model: whatever it hears, the
// meeting ends transcribed and its transcript file is written.
TEST_F(ProcessingJob, TheBuiltWhisperCliTranscribesThroughTheHarness) {
    // Writes a model file in whisper's format with a Python script, allowing up to 120 seconds.
    // The test stops if the script fails.
    const auto model = data_dir / "models" / "ggml-small.bin";
    SpawnOptions make_model;
    make_model.argv = {"/usr/bin/python3", std::string(PALLORIN_SOURCE_DIR) + "/scripts/make-whisper-model.py",
                       "--size", "tiny-test", model.string()};
    auto made = run_to_end(make_model, std::chrono::seconds(120));
    ASSERT_TRUE(made && made->exited_ok());

    // PALLORIN_WHISPER_BIN is set empty and no plan, log or engine URL is given. Only the
    // transcribe_file path is checked.
    auto client = std::make_unique<HarnessClient>(std::vector<std::string>{
        "XDG_DATA_HOME=" + home.path().string(), "PALLORIN_WHISPER_BIN=", "PALLORIN_DIARIZE_BIN=" + speaker.string()});
    const std::string id = import_meeting(*client, false);
    // transcribe_file answers with the finished meeting, not just a started status.
    json answer = call(*client, "transcribe_file", {{"meetingId", id}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["status"], "transcribed");
    EXPECT_TRUE(answer["value"]["transcript"].is_string());
    EXPECT_TRUE(std::filesystem::exists(data_dir / "transcripts" / (id + ".md")));
    bool saw_done = false;
    // The run must have reported a transcribe-progress event with pct equal to 100.
    for (const auto& line : client->lines()) {
        if (line.value("event", "") == "transcribe-progress" && line["payload"]["pct"] == 100) saw_done = true;
    }
    EXPECT_TRUE(saw_done);
}

// A meeting in the form every meeting-updated carries: its ten keys in their order.
std::string meeting_payload(const Meeting& at_start, const std::string& transcript, const std::string& segments,
                            const std::string& summary, const std::string& language, const std::string& status,
                            const std::string& error) {
    // ordered_json keeps keys in insertion order, so dump() matches the sent line byte for byte.
    // The segments string is parsed so it is embedded as an array, not as a quoted string.
    nlohmann::ordered_json payload;
    // Id, creation time, path and duration come from the meeting as seeded. Processing does not
    // change them.
    payload["id"] = at_start.id;
    payload["createdMs"] = at_start.created_ms;
    payload["wavPath"] = at_start.wav_path;
    payload["durationMs"] = at_start.duration_ms;
    payload["transcript"] = transcript;
    payload["segments"] = nlohmann::ordered_json::parse(segments);
    payload["summaryMd"] = summary;
    payload["language"] = language;
    payload["status"] = status;
    payload["error"] = error;
    return payload.dump();
}

// The job on the test's own thread, on a real library, with its id put into the processing set
// the way start_processing puts it there; every event is kept as the window would get it.
class ProcessingJobRun : public CoreFixture, protected StubTools {
protected:
    // CoreFixture::SetUp runs first, because home, data_dir and state come from it. The
    // environment then points the job at the stub tools and at this fixture's engine.
    void SetUp() override {
        CoreFixture::SetUp();
        install_tools(home.path(), data_dir);
        env.set("PALLORIN_WHISPER_BIN", PALLORIN_STUB_WHISPER);
        env.set("PALLORIN_DIARIZE_BIN", speaker.string());
        env.set("STUB_WHISPER_PLAN", plan_path.string());
        env.set("STUB_WHISPER_LOG", log_path.string());
        env.set("PALLORIN_OLLAMA_URL", engine.base_url());
        env.unset("PALLORIN_MODELS_DIR");
        // The job's working folders stay in the test's own folder: in the shared one, any
        // Pallorin that starts meanwhile takes them for a dead program's, this program being none.
        env.set("TMPDIR", (home.path() / "tmp").string());
    }

    // No harness here, so notes are set by writing the settings file that the job reads.
    void set_notes(std::optional<bool> notes) { write_file(data_dir / "settings.json", settings_with(notes).dump()); }

    // A meeting of the library with the given transcript (one segment), notes and status.
    Meeting seed(const std::string& transcript, const std::string& summary, const std::string& status) {
        // Insert, then save results under the library guard, then re-read. The returned Meeting
        // holds the stored fields that meeting_payload's expectations compare with.
        auto meeting = insert_meeting(*state, wav.string(), 1000);
        EXPECT_TRUE(meeting) << meeting.error();
        auto library = library_guard();
        std::vector<Segment> segments;
        // An empty transcript gets no segment. Any other text gets one segment from 0 to 900 ms
        // with an empty speaker.
        if (!transcript.empty()) segments.push_back({0, 900, transcript, ""});
        EXPECT_TRUE(save_meeting_results(*library, meeting->id, transcript, segments, summary, status));
        return *read_meeting(*library, meeting->id);
    }

    // The id goes into the processing set first, the way start_processing does it. The job then
    // runs to its end on the test's thread, so events and library state are final when it returns.
    void run_job(const std::string& id) {
        (*state->processing.lock())->insert(id);
        run_processing_job(*state, id);
    }

    // Used after a job to check that it removed its id from the set.
    bool in_processing_set(const std::string& id) { return (*state->processing.lock())->contains(id); }

    Meeting stored(const std::string& id) { return *read_meeting(*library_guard(), id); }

    // The payload of every meeting-updated so far, as sent.
    std::vector<std::string> updates() {
        // Each kept line must start with exactly this prefix. The final character, the outer
        // closing brace, is cut off so only the payload object remains.
        const std::string prefix = R"({"event":"meeting-updated","payload":)";
        std::lock_guard lock(lines_mutex);
        std::vector<std::string> payloads;
        for (const auto& line : lines) {
            if (line.starts_with(prefix)) payloads.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        }
        return payloads;
    }

    // Its base_url is handed to the job through PALLORIN_OLLAMA_URL in SetUp.
    FakeOllama engine;
    ScopedEnv env;
};

// The seed is already "transcribing", so the updates start with "transcribed". Each update carries
// all ten fields, not only what changed.
TEST_F(ProcessingJobRun, EveryUpdateCarriesTheWholeMeeting) {
    engine.queue("/api/generate", FakeOllama::generation({"- Ship", " on Friday."}));
    set_notes(true);
    // Seeded with no transcript and no notes, with notes on, so the job transcribes and then
    // summarizes.
    const Meeting meeting = seed("", "", "transcribing");
    run_job(meeting.id);

    const std::string segments = R"([{"startMs":0,"endMs":900,"text":"We ship on Friday.","speaker":""}])";
    const std::string said = "We ship on Friday.";
    EXPECT_EQ(updates(), (std::vector<std::string>{
                             meeting_payload(meeting, said, segments, "", "en", "transcribed", ""),
                             meeting_payload(meeting, said, segments, "", "en", "summarizing", ""),
                             meeting_payload(meeting, said, segments, "- Ship on Friday.", "en", "ready", ""),
                         }));
    EXPECT_FALSE(in_processing_set(meeting.id));
}

// start_processing stored "summarizing" because notes were due; by the time the job reads the
// settings they are not, or the meeting already has its notes. Nothing may stay "summarizing".
TEST_F(ProcessingJobRun, ASummarizingMeetingWhoseNotesAreNotDueEndsTranscribed) {
    struct Case {
        std::optional<bool> notes;
        std::string summary;
    };
    // Notes unset, notes off, and notes on with notes already written. In each case no notes are
    // due.
    const std::vector<Case> cases = {{std::nullopt, ""}, {false, ""}, {true, "Written before."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        set_notes(c.notes);
        {
            std::lock_guard lock(lines_mutex);
            lines.clear();
        }
        const Meeting meeting = seed("Said before.", c.summary, "summarizing");
        run_job(meeting.id);

        const std::string segments = R"([{"startMs":0,"endMs":900,"text":"Said before.","speaker":""}])";
        // The seeded meeting's language is "auto", and no transcription runs to change it.
        const std::string transcribed =
            meeting_payload(meeting, "Said before.", segments, c.summary, "auto", "transcribed", "");
        // The same update is sent twice, with nothing "summarizing" between them.
        EXPECT_EQ(updates(), (std::vector<std::string>{transcribed, transcribed}));
        EXPECT_EQ(stored(meeting.id).status, "transcribed");
        EXPECT_FALSE(in_processing_set(meeting.id));
    }
    EXPECT_EQ(whisper_runs(), 0);
    EXPECT_TRUE(engine.requests("/api/generate").empty());
}

// The row is deleted after the id would have gone into the processing set. The job only logs the
// failure, sends no update and clears the id.
TEST_F(ProcessingJobRun, AMeetingDeletedBeforeTheJobReadsItIsOnlyLogged) {
    const Meeting meeting = seed("", "", "transcribing");
    ASSERT_TRUE(delete_meeting_row(*library_guard(), meeting.id));
    run_job(meeting.id);

    EXPECT_TRUE(updates().empty());
    EXPECT_FALSE(in_processing_set(meeting.id));
    EXPECT_NE(read_file(data_dir / "logs" / "pallorin.log")
                  .find("Processing failed for " + meeting.id + ": That meeting is no longer on this PC."),
              std::string::npos);
    // read_meeting for a deleted row fails with the same text the job logged.
    EXPECT_EQ(read_meeting(*library_guard(), meeting.id).error(), "That meeting is no longer on this PC.");
    EXPECT_EQ(whisper_runs(), 0);
}

// Whether the id was in the processing set at the moment each "error" reached the library.
void note_processing_set(sqlite3_context* context, int, sqlite3_value** values) {
    // The AppState pointer is the user data given to sqlite3_create_function. The single argument
    // is the meeting id, and the function returns 1 or 0.
    auto* state = static_cast<AppState*>(sqlite3_user_data(context));
    const std::string id(reinterpret_cast<const char*>(sqlite3_value_text(values[0])));
    auto processing = state->processing.lock();
    // Returns 0 when the lock yields nothing, as well as when the id is absent.
    sqlite3_result_int(context, processing && (*processing)->contains(id) ? 1 : 0);
}

// "summarizing" cannot be stored, so the job fails with the library's text; when the job stores
// "error", a start_processing must already be able to begin anew.
TEST_F(ProcessingJobRun, TheIdLeavesTheProcessingSetBeforeTheErrorIsStored) {
    // Notes on and a transcribed meeting with no notes, so the job's first store is "summarizing",
    // which the trigger below refuses.
    set_notes(true);
    const Meeting meeting = seed("Said before.", "", "transcribed");
    {
        auto library = library_guard();
        // Temp triggers and the function exist only on this connection. That works because the job
        // writes through the same library connection.
        sqlite3* db = library->connection();
        ASSERT_EQ(sqlite3_create_function(db, "in_processing_set", 1, SQLITE_UTF8, state.get(), &note_processing_set,
                                          nullptr, nullptr),
                  SQLITE_OK);
        // refuse_summarizing aborts any update to "summarizing" with a fixed message. note_error
        // records, for each "error" store, whether the id was still in the processing set.
        const char* triggers =
            "CREATE TEMP TABLE error_stores (in_set INTEGER);"
            "CREATE TEMP TRIGGER refuse_summarizing BEFORE UPDATE ON meetings "
            "WHEN NEW.status = 'summarizing' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;"
            "CREATE TEMP TRIGGER note_error AFTER UPDATE ON meetings WHEN NEW.status = 'error' "
            "BEGIN INSERT INTO error_stores VALUES (in_processing_set(NEW.id)); END;";
        ASSERT_EQ(sqlite3_exec(db, triggers, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    run_job(meeting.id);

    // The job's error text is "Couldn't update the meeting: " followed by the trigger's message.
    const std::string text = "Couldn't update the meeting: the disk is full";
    const std::string segments = R"([{"startMs":0,"endMs":900,"text":"Said before.","speaker":""}])";
    // The failed "summarizing" store sends no update. Only "transcribed" and the final "error"
    // appear.
    EXPECT_EQ(updates(), (std::vector<std::string>{
                             meeting_payload(meeting, "Said before.", segments, "", "auto", "transcribed", ""),
                             meeting_payload(meeting, "Said before.", segments, "", "auto", "error", text),
                         }));
    std::vector<int> in_set;
    {
        auto library = library_guard();
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(library->connection(), "SELECT in_set FROM error_stores", -1, &statement, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) in_set.push_back(sqlite3_column_int(statement, 0));
        // The statement is finalized before the guard releases the connection.
        sqlite3_finalize(statement);
    }
    // Exactly one error store, made after the id had left the set.
    EXPECT_EQ(in_set, std::vector<int>{0});
    EXPECT_NE(read_file(data_dir / "logs" / "pallorin.log").find("Processing failed for " + meeting.id + ": " + text),
              std::string::npos);
}

// While a meeting's job runs, its working status is that job's, not work left behind.
TEST_F(ProcessingJobRun, AWorkingStatusWhoseJobStillRunsIsNotResumed) {
    set_notes(true);
    // Each entry of the braced list is converted from a string literal to std::string.
    for (const std::string status : {"transcribing", "summarizing"}) {
        SCOPED_TRACE(status);
        const Meeting meeting = seed("Said before.", "", status);
        (*state->processing.lock())->insert(meeting.id);
        auto answer = invoke_handler(*state, "start_processing", {{"meetingId", meeting.id}});
        ASSERT_TRUE(answer && answer->has_value());
        EXPECT_EQ((**answer)["status"], status);
        // The whole meeting must be unchanged, not only its status.
        EXPECT_EQ(stored(meeting.id), meeting);
        // The id stays in the set because no job took it out.
        EXPECT_TRUE(in_processing_set(meeting.id));
    }
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(whisper_runs(), 0);
}

// The imported recording's path is swapped for a FIFO. The job must fail with a clear text instead
// of reading from the pipe, and whisper never runs.
TEST_F(ProcessingJob, ARecordingReplacedByAFifoEndsInErrorAndTheHarnessAnswersOn) {
    auto client = harness();
    const std::string id = import_meeting(*client, false);
    const std::filesystem::path recording =
        std::string(call(*client, "get_meeting", {{"meetingId", id}})["value"]["wavPath"]);
    // The recording is removed first, so the FIFO can be created at the same path.
    std::filesystem::remove(recording);
    test_support::StrayFifo fifo(recording);

    ASSERT_EQ(call(*client, "start_processing", {{"meetingId", id}})["ok"], true);
    const auto statuses = statuses_until(*client, id, "error");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "error");
    // The harness still answers get_meeting after the failed job, showing it did not hang on the
    // pipe.
    json meeting = call(*client, "get_meeting", {{"meetingId", id}});
    EXPECT_EQ(meeting["value"]["status"], "error");
    EXPECT_EQ(meeting["value"]["error"], "Couldn't read the recording: not a regular file");
    EXPECT_EQ(whisper_runs(), 0);
}

}  // namespace
}  // namespace pallorin::test
