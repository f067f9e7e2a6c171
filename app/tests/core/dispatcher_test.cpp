/*
 * Drives the command dispatcher in-process against a real data folder. It covers unknown names,
 * argument checking, settings, folder opening through a fake opener, how far deletion reaches,
 * nesting bounds on incoming lines and a broken library lock. DispatcherTest wraps invoke_handler
 * so that a name it doesn't handle becomes an error text, and every case can then compare one
 * expected value. OpenerTest puts a private bin folder at the front of PATH, and each test writes
 * its own xdg-open script there. Answers are compared as dumped JSON text, so key order and
 * spacing are part of every check.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "core/library.hpp"
#include "core/settings.hpp"
#include "../support/scoped_env.hpp"
#include "core_fixture.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using test::CoreFixture;

class DispatcherTest : public CoreFixture {
protected:
    // Folds invoke_handler's two outcomes into one Answer. An empty result means the name isn't
    // handled and becomes the error "unknown". A handled command's own value or error is passed
    // through unchanged, so callers treat an unhandled name and a failed command alike.
    Answer call(std::string_view name, const json& args = json::object()) {
        auto answer = invoke_handler(*state, name, args);
        if (!answer) return std::unexpected(std::string("unknown"));
        return *answer;
    }
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
    // Matching is exact: a different case, a trailing space, a hyphen for the underscore, a near
    // name and the empty name all fall through to the shell.
    for (const char* name : {"", "Boot_plan", "boot_plan ", "boot-plan", "list_meeting"}) {
        EXPECT_FALSE(invoke_handler(*state, name, json::object())) << name;
    }
    // The exact name on the same state is handled, so the misses above come from the spelling
    // alone.
    EXPECT_TRUE(invoke_handler(*state, "boot_plan", json::object()));
    EXPECT_EQ(unknown_command_text("nope"), "Pallorin has no command named nope.");
}

TEST_F(DispatcherTest, ArgumentRules) {
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    // Each case sends one bad argument set and expects the exact user-facing text. A null value
    // counts as missing, and a key that differs only in case is not found. For export_meeting, the
    // name reported is whichever one is absent. The settings cases show two accepted forms: an
    // object with named fields, and an array read by position, where the sixth entry "yes" makes
    // diarize fail.
    const Case cases[] = {
        {"get_meeting", json::object(), "The command get_meeting needs the argument meetingId."},
        {"get_meeting", {{"meetingId", nullptr}}, "The command get_meeting needs the argument meetingId."},
        {"get_meeting", {{"meetingId", 5}}, "The argument meetingId of the command get_meeting must be a text."},
        {"get_meeting", {{"meetingid", "x"}}, "The command get_meeting needs the argument meetingId."},
        {"delete_meeting", {{"meetingId", json::array()}}, "The argument meetingId of the command delete_meeting must be a text."},
        {"export_meeting", {{"meetingId", "x"}}, "The command export_meeting needs the argument format."},
        {"export_meeting", {{"format", "md"}}, "The command export_meeting needs the argument meetingId."},
        {"list_meetings", {{"query", 1}}, "The argument query of the command list_meetings must be a text."},
        {"set_settings", json::object(), "The command set_settings needs the argument settings."},
        {"set_settings", {{"settings", "en"}}, "The argument settings of the command set_settings must be an object."},
        {"set_settings", {{"settings", {{"locale", "en"}}}},
         "The argument settings of the command set_settings is not valid: missing transcriptLanguage."},
        {"set_settings", {{"settings", json::array({"en", "auto", "small", "m", nullptr, "yes"})}},
         "The argument settings of the command set_settings is not valid: diarize must be true or false."},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        // ASSERT ends the loop at the first case that unexpectedly succeeds, because reading
        // error() from an expected that holds a value is undefined behaviour.
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args.dump();
    }
    // Nothing of set_settings ran.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "settings.json"));
}

// The query is optional. It may be absent, null, or sent with unknown extra keys, and the whole
// argument set may even be null instead of an object; each of these lists the empty library as
// "[]".
TEST_F(DispatcherTest, OptionalQueryMayBeAbsentOrNull) {
    EXPECT_EQ(call("list_meetings")->dump(), "[]");
    EXPECT_EQ(call("list_meetings", {{"query", nullptr}})->dump(), "[]");
    EXPECT_EQ(call("list_meetings", {{"query", "x"}, {"extra", 1}})->dump(), "[]");
    EXPECT_EQ(call("list_meetings", json(nullptr))->dump(), "[]");
}

// needsChoice stays true until a settings file exists. Once settings are saved, needsChoice turns
// false whether the stored choice was yes or no, and summaries reports that choice.
TEST_F(DispatcherTest, BootPlanFollowsTheNotesChoice) {
    EXPECT_EQ(call("boot_plan")->dump(), R"({"needsChoice":true,"summaries":false})");
    ASSERT_TRUE(save_settings(data_dir, Settings{.summaries = false}));
    EXPECT_EQ(call("boot_plan")->dump(), R"({"needsChoice":false,"summaries":false})");
    ASSERT_TRUE(save_settings(data_dir, Settings{.summaries = true}));
    EXPECT_EQ(call("boot_plan")->dump(), R"({"needsChoice":false,"summaries":true})");
}

TEST_F(DispatcherTest, SettingsCommands) {
    // With no settings file, the defaults come back with summaries null, meaning no choice has
    // been made yet.
    EXPECT_EQ(call("get_settings")->dump(),
              R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"qwen2.5:7b-instruct-q4_K_M","summaries":null,"diarize":true})");
    // A four-element array fills locale, transcriptLanguage, whisperModel and llmModel in that
    // order. The two fields it leaves out keep their defaults in the stored answer: summaries null
    // and diarize true.
    auto stored = call("set_settings", {{"settings", json::array({"es", "es", "base", "m"})}});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->dump(), R"({"locale":"es","transcriptLanguage":"es","whisperModel":"base","llmModel":"m","summaries":null,"diarize":true})");
    // get_settings answers the file as it is, not normalised.
    test::write_file(data_dir / "settings.json", R"({"locale":"fr","transcriptLanguage":"x","whisperModel":"y","llmModel":""})");
    // Fields missing from the file still come back filled in with null and true, and an empty
    // llmModel is echoed as it is.
    EXPECT_EQ(call("get_settings")->dump(),
              R"({"locale":"fr","transcriptLanguage":"x","whisperModel":"y","llmModel":"","summaries":null,"diarize":true})");

    std::filesystem::remove(data_dir / "settings.json");
    // A directory standing where settings.json belongs makes the write fail. The answer carries
    // the OS error text in the form "message (os error N)".
    std::filesystem::create_directory(data_dir / "settings.json");
    auto failed = call("set_settings", {{"settings", json::array({"es", "es", "base", "m"})}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
}

// A stand-in for xdg-open that notes what it was asked to open.
class OpenerTest : public DispatcherTest {
protected:
    // Puts the test's own bin folder ahead of PATH, so that looking up a bare xdg-open finds the
    // script written by install_opener. If PATH is unset, the usual system folders are appended so
    // the script's sh and tools still resolve.
    void SetUp() override {
        DispatcherTest::SetUp();
        bin = home.path() / "opener-bin";
        std::filesystem::create_directories(bin);
        env_kept.set("PATH", bin.string() + ":" + env_get("PATH").value_or("/usr/bin:/bin"));
    }
    // Writes a shell script named xdg-open with the given body and gives the owner read, write and
    // execute rights. A later call writes to the same path, so it replaces the earlier script.
    void install_opener(const std::string& body) {
        const auto script = bin / "xdg-open";
        test::write_file(script, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    std::filesystem::path bin;
    testing::ScopedEnv env_kept;
};

// The opener runs on its own: what it wrote shows up once it has run.
bool eventually_holds(const std::filesystem::path& file, const std::string& text) {
    // Polls up to 6000 times at 10 ms, about a minute, because the opener runs on its own and its
    // file appears some time after the command has answered. The whole file is compared, so a
    // missing or extra line keeps the result false.
    for (int i = 0; i < 6000; ++i) {
        if (test::read_file(file) == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(OpenerTest, FoldersAreMadeThenOpened) {
    const auto noted = home.path() / "opened.txt";
    // The fake opener appends its first argument as a line, so the file records each folder
    // opened, in call order.
    install_opener("echo \"$1\" >> " + noted.string());
    // Both folders are removed first to show that the command creates the folder before handing it
    // to the opener.
    std::filesystem::remove_all(data_dir / "recordings");
    std::filesystem::remove_all(data_dir / "logs");
    // A successful open answers JSON null.
    EXPECT_EQ(call("open_recordings_folder")->dump(), "null");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "recordings"));
    ASSERT_TRUE(eventually_holds(noted, (data_dir / "recordings").string() + "\n"));
    EXPECT_EQ(call("open_logs_folder")->dump(), "null");
    // Both paths are expected in call order, which shows the second opener appended to the file
    // rather than replacing it.
    EXPECT_TRUE(eventually_holds(noted, (data_dir / "recordings").string() + "\n" + (data_dir / "logs").string() + "\n"));
    // The logs command also writes its own line into the log file inside the folder it opens.
    EXPECT_TRUE(test::read_file(data_dir / "logs" / "pallorin.log").ends_with(" Opened the logs folder.\n"));
}

// A file manager that the opener runs in the foreground, or leaves behind with our streams, must
// not hold the command: it answers once the opener has started.
TEST_F(OpenerTest, TheCommandAnswersWithoutWaitingForWhatTheOpenerStarts) {
    // Each opener writes the pid of the process standing in for a file manager, so the test can
    // kill that process afterwards whatever the command did.
    const auto pid_file = home.path() / "manager.pid";
    // The first opener replaces its shell with sleep through exec, so the opener itself never
    // ends. The second starts sleep in the background, where it inherits the opener's streams, and
    // then exits at once.
    const char* openers[] = {
        "echo $$ > {pid}; exec sleep 600",         // the opener becomes the file manager
        "sleep 600 & echo $! > {pid}; exit 0",      // the file manager keeps the opener's streams
    };
    for (std::string body : openers) {
        SCOPED_TRACE(body);
        // The marker "{pid}" is five characters long; replace swaps it for the pid file path.
        body.replace(body.find("{pid}"), 5, pid_file.string());
        // Removing the pid file keeps this round from reading the previous round's pid.
        std::filesystem::remove(pid_file);
        install_opener(body);
        // The command runs on another thread, so a call that hangs is timed out instead of
        // blocking the test.
        auto answered = std::async(std::launch::async, [&] { return call("open_recordings_folder"); });
        // Waits at most 60 s, while both sleeps last 600 s, so a command that waited on the file
        // manager misses this deadline.
        const bool answered_soon = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        std::string pid;
        // The pid is read only once its line ends with a newline, which means echo has finished
        // writing the whole number. The wait has the same one-minute bound as eventually_holds.
        for (int i = 0; i < 6000 && !pid.ends_with('\n'); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pid = test::read_file(pid_file);
        }
        ASSERT_TRUE(pid.ends_with('\n')) << "the opener never ran";
        ::kill(std::stoi(pid), SIGKILL);
        // This is asserted only after the kill, so even a failing round leaves no sleep process
        // running.
        ASSERT_TRUE(answered_soon) << "the command waited for the file manager";
        // answered_soon held, so the future is ready and get() returns at once.
        EXPECT_EQ(answered.get()->dump(), "null");
    }
}

TEST_F(OpenerTest, AnOpenerThatCannotStartIsTheAnswer) {
    // install_opener sets the execute bit, and the rewrite that follows gives the script a first
    // line naming an interpreter that doesn't exist.
    install_opener("exit 0");
    test::write_file(bin / "xdg-open", "#!/no/such/interpreter\n");
    auto failed = call("open_logs_folder");
    ASSERT_FALSE(failed);
    // The failure to start the opener becomes the command's answer, as the OS error text.
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
    // The log line is written before the opener runs, whatever its outcome.
    EXPECT_TRUE(test::read_file(data_dir / "logs" / "pallorin.log").ends_with(" Opened the logs folder.\n"));

    test::write_file(data_dir / "blocked", "x");
    std::filesystem::remove_all(data_dir / "recordings");
    // A plain file standing where the recordings folder belongs makes creating that folder fail,
    // and the OS error is the answer.
    test::write_file(data_dir / "recordings", "x");
    auto no_folder = call("open_recordings_folder");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "File exists (os error 17)");
}

// A row's wav_path may have been changed from outside: deleting the meeting removes a recording
// only from recordings and its transcript only from transcripts, never the library or the settings.
TEST_F(DispatcherTest, DeleteRemovesOnlyARecordingAndItsOwnTranscript) {
    // Saving settings first makes settings.json a real file that a wrong deletion could remove.
    ASSERT_TRUE(save_settings(data_dir, default_settings()));
    // A transcript under some other meeting's id, which none of the deletions below may touch.
    const auto other_transcript = data_dir / "transcripts" / (new_meeting_id() + ".md");
    test::write_file(other_transcript, "another meeting");
    // kept.wav sits in recordings but no row names it, so it must survive every deletion.
    test::write_file(data_dir / "recordings" / "kept.wav", "x");
    struct Case {
        std::filesystem::path wav;
        bool removed;
    };
    // Each case points a new row's wav_path at a file, and only the path truly inside recordings
    // is removed. The ".." case has recordings in its text but leads back to settings.json, and
    // that file is kept.
    const Case cases[] = {
        {data_dir / "meetings.db", false},
        {data_dir / "settings.json", false},
        {data_dir / "logs" / "pallorin.log", false},
        {other_transcript, false},
        {data_dir / "recordings" / ".." / "settings.json", false},
        {data_dir / "recordings" / "gone.wav", true},
    };
    // gone.wav is written just before the loop, so the one case expected to be removed has a real
    // file to remove.
    test::write_file(data_dir / "recordings" / "gone.wav", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wav.string());
        // Each case gets a fresh row, and a transcript is written under that row's own id;
        // deletion must remove the transcript every time.
        auto meeting = insert_meeting(*state, c.wav.string(), 1);
        ASSERT_TRUE(meeting) << meeting.error();
        const auto transcript = data_dir / "transcripts" / (meeting->id + ".md");
        test::write_file(transcript, "its own");
        ASSERT_TRUE(call("delete_meeting", {{"meetingId", meeting->id}}));
        // exists must be false exactly when removal is expected.
        EXPECT_EQ(std::filesystem::exists(c.wav), !c.removed);
        EXPECT_FALSE(std::filesystem::exists(transcript));
    }
    EXPECT_TRUE(std::filesystem::exists(data_dir / "recordings" / "kept.wav"));
    // The library still answers after all the deletions, so meetings.db was never removed.
    EXPECT_TRUE(call("list_meetings"));
}

// Builds a text of empty arrays nested to the given depth; for example, nested(2) is "[[]]".
std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(CommandMessage, NestingPastTheBoundIsLeftOutAndNamed) {
    struct Case {
        std::string line;
        std::optional<std::string> argument;
        bool elsewhere;
    };
    // The depth counts the outer object, args and each array. With kMaxCommandNesting - 2 arrays
    // under a, the line reaches the bound exactly and nothing is named. With one more array under
    // b the bound is crossed and b is named. The million-deep b, which comes before a, is the one
    // named. An id that is too deep is flagged as elsewhere, because it is not an argument.
    const Case cases[] = {
        {R"({"cmd":"c","args":{"a":)" + nested(kMaxCommandNesting - 2) + "}}", std::nullopt, false},
        {R"({"cmd":"c","args":{"a":1,"b":)" + nested(kMaxCommandNesting - 1) + "}}", "b", false},
        {R"({"cmd":"c","args":{"b":{"c":)" + nested(1'000'000) + R"(},"a":)" + nested(200) + "}}", "b", false},
        {R"({"cmd":"c","args":)" + nested(kMaxCommandNesting) + "}", "args", false},
        {R"({"id":)" + nested(kMaxCommandNesting) + R"(,"cmd":"c"})", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        const CommandMessage message = parse_command_message(c.line);
        // Whatever the depth, parsing still yields an object, so the line's command can still be
        // read and answered.
        ASSERT_TRUE(message.value.is_object());
        EXPECT_EQ(message.too_deep_argument, c.argument);
        EXPECT_EQ(message.too_deep_elsewhere, c.elsewhere);
        // What is kept can be copied and written out like any value.
        const json copy = message.value;
        EXPECT_FALSE(copy.dump().empty());
    }
    // A line that is not valid JSON comes back as a discarded value rather than throwing.
    EXPECT_TRUE(parse_command_message("{").value.is_discarded());
    EXPECT_EQ(too_deep_text("settings", "set_settings"),
              "The argument settings of the command set_settings is nested too deeply.");
}

TEST_F(DispatcherTest, BrokenLockAnswersItsTextForEveryLibraryCommand) {
    // mark_broken puts the guarded library into its failed state. Every command that needs the
    // library must then answer the lock error instead of reaching the database.
    state->db.mark_broken();
    // A well-formed id, so that the lock is the only possible reason for the failure.
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (auto [name, args] : std::vector<std::pair<const char*, json>>{
             {"list_meetings", json::object()},
             {"get_meeting", {{"meetingId", id}}},
             {"delete_meeting", {{"meetingId", id}}},
             {"export_meeting", {{"meetingId", id}, {"format", "md"}}}}) {
        auto answer = call(name, args);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), "Library lock failed.") << name;
    }
}

}  // namespace
}  // namespace pallorin
