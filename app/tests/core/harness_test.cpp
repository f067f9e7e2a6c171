// The core through the pallorin-harness program, as the page reaches it.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "core/library.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using test::Harness;
using test::TempDir;

// Runs the real pallorin-harness program over a temporary home folder. A new Harness on the same
// home sees only what earlier ones left on disk, in the data folder.
class HarnessTest : public ::testing::Test {
protected:
    std::filesystem::path data_dir() const { return home.path() / "com.pallorin.app"; }
    std::filesystem::path db_file() const { return data_dir() / "meetings.db"; }

    // Starts a harness once so the folders and the library exist.
    void prepare() {
        // A harness that starts and finishes cleanly leaves the folders and meetings.db behind for
        // seed to write into.
        Harness harness(home.path());
        ASSERT_EQ(harness.finish(), 0);
    }

    // Inserts one ready row straight into the database with sqlite, bypassing the core, and
    // returns its new id. The duration is fixed at 65000 ms, as the expected get_meeting text
    // shows.
    std::string seed(int64_t created_ms, const std::string& transcript, const std::string& segments_json,
                     const std::string& notes, const std::string& wav) {
        std::string id = new_meeting_id();
        test::run_sqlite(db_file(),
                         "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, "
                         "language, status, error) VALUES (" +
                             test::sql_text(id) + ", " + std::to_string(created_ms) + ", " + test::sql_text(wav) + ", 65000, " +
                             test::sql_text(transcript) + ", " + test::sql_text(segments_json) + ", " + test::sql_text(notes) +
                             ", 'es', 'ready', '')");
        return id;
    }

    // Collects the ids of a list_meetings answer in the order they were returned, so tests check
    // the ordering as well as which ids are present.
    static std::vector<std::string> ids_of(const nlohmann::ordered_json& answer) {
        std::vector<std::string> ids;
        for (const auto& meeting : answer.at("value")) ids.push_back(meeting.at("id"));
        return ids;
    }

    TempDir home;
};

TEST_F(HarnessTest, FirstStartMakesTheDataFolder) {
    {
        Harness harness(home.path());
        // The answer carries the command's id next to ok and the value, here an empty list.
        EXPECT_EQ(harness.call("list_meetings").dump(), R"({"id":1,"ok":true,"value":[]})");
        EXPECT_EQ(harness.finish(), 0);
    }
    // One full start makes all four folders, the database and a single opening line in the log.
    for (const char* folder : {"recordings", "transcripts", "models", "logs"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data_dir() / folder)) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(db_file()));
    std::string log = test::read_file(data_dir() / "logs" / "pallorin.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_TRUE(log.ends_with(" Pallorin opened.\n")) << log;

    Harness again(home.path());
    EXPECT_EQ(again.finish(), 0);
    log = test::read_file(data_dir() / "logs" / "pallorin.log");
    // A second start appends to the log rather than rewriting it, so the log now holds two lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// A relative XDG_DATA_HOME would have put the library wherever the harness was started.
TEST_F(HarnessTest, ARelativeDataHomeIsPassedOverForTheHomeFolder) {
    std::filesystem::create_directories(home.path() / "start");
    SpawnOptions options;
    options.argv = {std::string(PALLORIN_BIN_DIR) + "/pallorin-harness"};
    // The program is launched directly with a chosen environment. XDG_DATA_HOME is relative and
    // the working folder is start, so a relative data home would resolve under start.
    options.env = std::vector<std::string>{"XDG_DATA_HOME=relative", "HOME=" + (home.path() / "user").string()};
    options.cwd = home.path() / "start";
    options.pipe_stdin = true;
    // Gives the program two minutes to run to its end.
    auto ran = run_to_end(options, std::chrono::seconds(120));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->exited_ok());
    // The library lands under HOME's .local/share instead, and nothing named relative appears in
    // the working folder.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "user" / ".local" / "share" / "com.pallorin.app" / "meetings.db"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "start" / "relative"));
}

TEST_F(HarnessTest, SetupFailureStopsTheProgram) {
    std::filesystem::create_directories(data_dir());
    // A plain file standing where the transcripts folder belongs makes setup fail with the OS
    // error for an existing file.
    test::write_file(data_dir() / "transcripts", "a plain file");
    Harness harness(home.path());
    EXPECT_NE(harness.finish(), 0);
    // The failure is reported on stderr and the exit status is non-zero.
    EXPECT_EQ(harness.stderr_text(), "Failed to setup app: File exists (os error 17)\n");
    // Setup stops at the first failure. recordings, made before transcripts, exists; models, logs
    // and the database, which come after it, were never made.
    EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "recordings"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "models"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "logs"));
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(HarnessTest, SettingsRoundTrip) {
    {
        Harness harness(home.path());
        EXPECT_EQ(harness.call("boot_plan").at("value").dump(), R"({"needsChoice":true,"summaries":false})");
        json sent = {{"locale", "es"}, {"transcriptLanguage", "de"}, {"whisperModel", "base"},
                     {"llmModel", " llama3 "}, {"summaries", false}, {"diarize", false}};
        EXPECT_EQ(harness.call("set_settings", {{"settings", sent}}).at("value").dump(),
                  R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":" llama3 ","summaries":false,"diarize":false})");
        EXPECT_EQ(harness.finish(), 0);
    }
    // The file on disk is pretty-printed with a two-space indent, uses the same key order as the
    // answer and has no trailing newline.
    EXPECT_EQ(test::read_file(data_dir() / "settings.json"),
              "{\n  \"locale\": \"es\",\n  \"transcriptLanguage\": \"en\",\n  \"whisperModel\": \"base\",\n"
              "  \"llmModel\": \" llama3 \",\n  \"summaries\": false,\n  \"diarize\": false\n}");
    // A new process reads the stored file back. Since summaries was chosen, boot_plan no longer
    // asks.
    Harness later(home.path());
    EXPECT_EQ(later.call("get_settings").at("value").dump(),
              R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":" llama3 ","summaries":false,"diarize":false})");
    EXPECT_EQ(later.call("boot_plan").at("value").dump(), R"({"needsChoice":false,"summaries":false})");
}

TEST_F(HarnessTest, SeededMeetingsListedSearchedExportedAndDeleted) {
    prepare();
    // One recording inside recordings and one outside the data folder, to show that deletion
    // touches only the first.
    const auto inside_wav = data_dir() / "recordings" / "2026-01-31-090507.wav";
    const auto outside_wav = home.path() / "elsewhere.wav";
    test::write_file(inside_wav, "RIFF");
    test::write_file(outside_wav, "RIFF");
    // segments_json mixes an object segment with a four-element array segment; get_meeting returns
    // both as objects.
    const auto older = seed(1000, "Presupuesto del café", R"([{"startMs":0,"endMs":900,"text":" Hello ","speaker":"mic"},[65000,70000,"Hi","system"]])",
                            "Notas", inside_wav.string());
    const auto newer = seed(2000, "Budget \"Q3\" review", "[]", "", outside_wav.string());
    // Stale transcript files for both ids, which deletion must remove.
    for (const auto& id : {older, newer}) test::write_file(data_dir() / "transcripts" / (id + ".md"), "old");

    Harness harness(home.path());
    // The list is newest first, by created_ms.
    EXPECT_EQ(ids_of(harness.call("list_meetings")), (std::vector<std::string>{newer, older}));
    // Search ignores case and accents, so "CAFE" finds "café", and it matches words in any order.
    EXPECT_EQ(ids_of(harness.call("list_meetings", {{"query", "CAFE presupuesto"}})), std::vector<std::string>{older});
    // Quote characters in a query, whether balanced or stray, still match the quoted title.
    EXPECT_EQ(ids_of(harness.call("list_meetings", {{"query", "\"q3\" review"}})), std::vector<std::string>{newer});
    EXPECT_EQ(ids_of(harness.call("list_meetings", {{"query", "review\""}})), std::vector<std::string>{newer});
    // The notes are searched as well as the transcript.
    EXPECT_EQ(ids_of(harness.call("list_meetings", {{"query", "notas"}})), std::vector<std::string>{older});
    // A word prefix doesn't match: "budg" finds nothing, although "budget" is in a transcript.
    EXPECT_TRUE(ids_of(harness.call("list_meetings", {{"query", "budg"}})).empty());

    const auto meeting = harness.call("get_meeting", {{"meetingId", older}}).at("value");
    EXPECT_EQ(meeting.dump(), "{\"id\":\"" + older + "\",\"createdMs\":1000,\"wavPath\":\"" + inside_wav.string() +
                                  "\",\"durationMs\":65000,\"transcript\":\"Presupuesto del café\",\"segments\":[{\"startMs\":0,"
                                  "\"endMs\":900,\"text\":\" Hello \",\"speaker\":\"mic\"},{\"startMs\":65000,\"endMs\":70000,"
                                  "\"text\":\"Hi\",\"speaker\":\"system\"}],\"summaryMd\":\"Notas\",\"language\":\"es\","
                                  "\"status\":\"ready\",\"error\":\"\"}");

    // In text export, speaker mic shows as [this computer] and system as [call], and startMs is
    // shown as minutes and seconds; for example, 65000 ms becomes [01:05].
    EXPECT_EQ(harness.call("export_meeting", {{"meetingId", older}, {"format", "txt"}}).at("value").dump(),
              nlohmann::ordered_json({{"filename", "pallorin-" + older + ".txt"},
                    {"text", "Meeting\n\n[00:00] [this computer] Hello\n[01:05] [call] Hi\n\nNotas\n"}})
                  .dump());
    // "TXT" isn't taken as txt, so the markdown export comes back with an .md filename, and the
    // empty notes leave an empty Notes section.
    const auto md = harness.call("export_meeting", {{"meetingId", newer}, {"format", "TXT"}}).at("value");
    EXPECT_EQ(md.at("filename"), "pallorin-" + newer + ".md");
    EXPECT_EQ(md.at("text"), "# Meeting\n\n## Transcript\n\nBudget \"Q3\" review\n\n## Notes\n\n\n");

    // Deletion removes the row and the files inside the data folder only.
    EXPECT_EQ(harness.call("delete_meeting", {{"meetingId", older}}).at("value"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(inside_wav));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "transcripts" / (older + ".md")));
    // The outside recording is left in place, but the call still succeeds and removes the row and
    // its transcript.
    EXPECT_EQ(harness.call("delete_meeting", {{"meetingId", newer}}).at("ok"), true);
    EXPECT_TRUE(std::filesystem::exists(outside_wav));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "transcripts" / (newer + ".md")));
    EXPECT_EQ(harness.call("list_meetings").at("value").dump(), "[]");
    EXPECT_EQ(harness.call("list_meetings", {{"query", "budget"}}).at("value").dump(), "[]");
    // Once a meeting is deleted, both get and delete answer kMeetingGone for its id.
    for (const char* cmd : {"get_meeting", "delete_meeting"}) {
        EXPECT_EQ(harness.call(cmd, {{"meetingId", older}}).at("error"), kMeetingGone) << cmd;
    }
    // An id shaped like a path is answered like a missing meeting.
    EXPECT_EQ(harness.call("export_meeting", {{"meetingId", "../../settings"}, {"format", "md"}}).at("error"), kMeetingGone);
    EXPECT_EQ(harness.finish(), 0);
}

TEST_F(HarnessTest, UnreadableRowIsSkippedWithAStandardErrorLine) {
    prepare();
    const auto good = seed(1000, "fine", "[]", "", "/x.wav");
    const auto bad = seed(2000, "fine", "[]", "", "/y.wav");
    // Storing 1.5 in created_ms makes that one row unreadable as an integer.
    test::run_sqlite(db_file(), "UPDATE meetings SET created_ms = 1.5 WHERE id = " + test::sql_text(bad));
    Harness harness(home.path());
    // Listing skips the bad row and keeps the good one, while asking for the bad row directly
    // answers the read error.
    EXPECT_EQ(ids_of(harness.call("list_meetings")), std::vector<std::string>{good});
    EXPECT_EQ(harness.call("get_meeting", {{"meetingId", bad}}).at("error"),
              "the column created_ms (index 1) holds a real number where an integer belongs");
    EXPECT_EQ(harness.finish(), 0);
    // Only the skip writes to stderr, as one line; the get_meeting error adds nothing there.
    EXPECT_EQ(harness.stderr_text(),
              "Skipping a meeting the library couldn't read: the column created_ms (index 1) holds a real number where an "
              "integer belongs\n");
}

TEST_F(HarnessTest, TextThatIsNotUtf8NeverBreaksAnAnswer) {
    prepare();
    const auto id = new_meeting_id();
    // The transcript is stored as raw bytes cast to TEXT, and they include a byte that is not
    // valid UTF-8.
    test::run_sqlite(db_file(), "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, status) VALUES (" +
                                    test::sql_text(id) + ", 1, '/x.wav', 1, CAST(x'4361ff21' AS TEXT), 'recorded')");
    Harness harness(home.path());
    const auto listed = harness.call("list_meetings");
    // Both the list and the export carry the invalid byte as the replacement character, so the
    // answer stays valid JSON.
    EXPECT_EQ(listed.at("value").at(0).at("transcript"), "Ca\xEF\xBF\xBD!");
    EXPECT_EQ(harness.call("export_meeting", {{"meetingId", id}, {"format", "txt"}}).at("value").at("text"),
              "Meeting\n\nCa\xEF\xBF\xBD!\n\n\n");
    EXPECT_EQ(harness.finish(), 0);
}

// A recursive copy of a value nested a million deep ran off the stack and ended the harness.
TEST_F(HarnessTest, ArgumentsNestedTooDeeplyAnswerTheArgumentError) {
    // A harness that dies mid-line must fail this test, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    Harness harness(home.path());
    // A million opening and closing brackets, far past the nesting bound.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // Nested too deeply inside an argument: this is answered with id 1 and the argument error.
    harness.send_raw(R"({"id":1,"cmd":"get_meeting","args":{"meetingId":)" + deep + "}}");
    // Nested too deeply in the id itself: no id can be read back, so no answer for this line is
    // expected.
    harness.send_raw(R"({"id":)" + deep + R"(,"cmd":"get_meeting","args":{}})");
    // A plain command after both lines shows the harness is still reading; its answer is the one
    // that follows id 1.
    harness.send_raw(R"({"id":3,"cmd":"boot_plan"})");
    const auto first = harness.next_answer();
    EXPECT_EQ(first.dump(),
              R"({"id":1,"ok":false,"error":"The argument meetingId of the command get_meeting is nested too deeply."})");
    EXPECT_EQ(harness.next_answer().at("id"), 3);
    EXPECT_EQ(harness.finish(), 0);
}

TEST_F(HarnessTest, UnknownCommandsBadLinesAndConcurrentCommands) {
    Harness harness(home.path());
    // An unknown name gets an error answer carrying the shell's text.
    EXPECT_EQ(harness.call("no_such_command").dump(),
              R"({"id":1,"ok":false,"error":"Pallorin has no command named no_such_command."})");
    EXPECT_EQ(harness.call("get_meeting", {{"meetingId", 7}}).at("error"),
              "The argument meetingId of the command get_meeting must be a text.");
    // A line that isn't JSON gets no answer, only the stderr line checked at the end.
    harness.send_raw("not json");
    // Many commands in flight at once each get exactly one answer, and the right one.
    for (int i = 100; i < 140; ++i) harness.send({{"id", i}, {"cmd", i % 2 ? "list_meetings" : "boot_plan"}});
    std::map<int, nlohmann::ordered_json> answers;
    // Answers may arrive in any order, so they are keyed by id; a second answer for the same id
    // fails the emplace.
    for (int n = 0; n < 40; ++n) {
        const auto answer = harness.next_answer();
        const int id = answer.at("id").get<int>();
        EXPECT_TRUE(answers.emplace(id, answer).second) << "a second answer for " << id;
    }
    for (int i = 100; i < 140; ++i) {
        ASSERT_TRUE(answers.contains(i)) << "no answer for " << i;
        const auto& value = answers[i].at("value");
        if (i % 2) {
            EXPECT_EQ(value, nlohmann::ordered_json::array()) << i;
        } else {
            EXPECT_EQ(value.dump(), R"({"needsChoice":true,"summaries":false})") << i;
        }
    }
    EXPECT_EQ(harness.finish(), 0);
    EXPECT_NE(harness.stderr_text().find("Skipping an input line that is not a command: not json"), std::string::npos);
}

}  // namespace
}  // namespace pallorin
