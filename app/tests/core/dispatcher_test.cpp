#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "core/settings.hpp"
#include "core_fixture.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using test::CoreFixture;

class DispatcherTest : public CoreFixture {
protected:
    Answer call(std::string_view name, const json& args = json::object()) {
        auto answer = invoke_handler(*state, name, args);
        if (!answer) return std::unexpected(std::string("unknown"));
        return *answer;
    }
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
    for (const char* name : {"", "Boot_plan", "boot_plan ", "boot-plan", "list_meeting"}) {
        EXPECT_FALSE(invoke_handler(*state, name, json::object())) << name;
    }
    EXPECT_TRUE(invoke_handler(*state, "boot_plan", json::object()));
    EXPECT_EQ(unknown_command_text("nope"), "Pallorin has no command named nope.");
}

TEST_F(DispatcherTest, ArgumentRules) {
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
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
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args.dump();
    }
    // Nothing of set_settings ran.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "settings.json"));
}

TEST_F(DispatcherTest, OptionalQueryMayBeAbsentOrNull) {
    EXPECT_EQ(call("list_meetings")->dump(), "[]");
    EXPECT_EQ(call("list_meetings", {{"query", nullptr}})->dump(), "[]");
    EXPECT_EQ(call("list_meetings", {{"query", "x"}, {"extra", 1}})->dump(), "[]");
    EXPECT_EQ(call("list_meetings", json(nullptr))->dump(), "[]");
}

TEST_F(DispatcherTest, BootPlanFollowsTheNotesChoice) {
    EXPECT_EQ(call("boot_plan")->dump(), R"({"needsChoice":true,"summaries":false})");
    ASSERT_TRUE(save_settings(data_dir, Settings{.summaries = false}));
    EXPECT_EQ(call("boot_plan")->dump(), R"({"needsChoice":false,"summaries":false})");
    ASSERT_TRUE(save_settings(data_dir, Settings{.summaries = true}));
    EXPECT_EQ(call("boot_plan")->dump(), R"({"needsChoice":false,"summaries":true})");
}

TEST_F(DispatcherTest, SettingsCommands) {
    EXPECT_EQ(call("get_settings")->dump(),
              R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"qwen2.5:7b-instruct-q4_K_M","summaries":null,"diarize":true})");
    auto stored = call("set_settings", {{"settings", json::array({"es", "es", "base", "m"})}});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->dump(), R"({"locale":"es","transcriptLanguage":"es","whisperModel":"base","llmModel":"m","summaries":null,"diarize":true})");
    // get_settings answers the file as it is, not normalised.
    test::write_file(data_dir / "settings.json", R"({"locale":"fr","transcriptLanguage":"x","whisperModel":"y","llmModel":""})");
    EXPECT_EQ(call("get_settings")->dump(),
              R"({"locale":"fr","transcriptLanguage":"x","whisperModel":"y","llmModel":"","summaries":null,"diarize":true})");

    std::filesystem::remove(data_dir / "settings.json");
    std::filesystem::create_directory(data_dir / "settings.json");
    auto failed = call("set_settings", {{"settings", json::array({"es", "es", "base", "m"})}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
}

// A stand-in for xdg-open that notes what it was asked to open.
class OpenerTest : public DispatcherTest {
protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        bin = home.path() / "opener-bin";
        std::filesystem::create_directories(bin);
        saved_path = env_get("PATH");
        env_set("PATH", bin.string() + ":" + saved_path.value_or("/usr/bin:/bin"));
    }
    void TearDown() override {
        if (saved_path) env_set("PATH", *saved_path);
    }
    void install_opener(const std::string& body) {
        const auto script = bin / "xdg-open";
        test::write_file(script, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    std::filesystem::path bin;
    std::optional<std::string> saved_path;
};

TEST_F(OpenerTest, FoldersAreMadeThenOpened) {
    const auto noted = home.path() / "opened.txt";
    install_opener("echo \"$1\" >> " + noted.string());
    std::filesystem::remove_all(data_dir / "recordings");
    std::filesystem::remove_all(data_dir / "logs");
    EXPECT_EQ(call("open_recordings_folder")->dump(), "null");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "recordings"));
    EXPECT_EQ(call("open_logs_folder")->dump(), "null");
    EXPECT_EQ(test::read_file(noted), (data_dir / "recordings").string() + "\n" + (data_dir / "logs").string() + "\n");
    EXPECT_TRUE(test::read_file(data_dir / "logs" / "pallorin.log").ends_with(" Opened the logs folder.\n"));
}

TEST_F(OpenerTest, OpenerFailureIsTheAnswer) {
    install_opener("echo 'xdg-open: no method available for opening it' >&2; exit 3");
    auto failed = call("open_logs_folder");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "xdg-open: no method available for opening it");
    // The log line is written before the opener runs, whatever its outcome.
    EXPECT_TRUE(test::read_file(data_dir / "logs" / "pallorin.log").ends_with(" Opened the logs folder.\n"));

    test::write_file(data_dir / "blocked", "x");
    std::filesystem::remove_all(data_dir / "recordings");
    test::write_file(data_dir / "recordings", "x");
    auto no_folder = call("open_recordings_folder");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "File exists (os error 17)");
}

TEST_F(DispatcherTest, BrokenLockAnswersItsTextForEveryLibraryCommand) {
    state->db.mark_broken();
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
