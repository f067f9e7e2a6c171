// The command prepare_local_runtime: the user's choice is stored and logged before the
// preparation runs, and the preparation's answer or failure is the command's.

#include <gtest/gtest.h>

#include "app/tests/core/core_fixture.hpp"
#include "app/tests/support/scoped_env.hpp"
#include "commands/dispatcher.hpp"
#include "core/settings.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

// Runs the prepare_local_runtime handler against the core fixture's state and data_dir, then
// checks the stored settings, the log file and the captured bootstrap event lines.
class PrepareCommandTest : public test::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // Unset so the whisper-cli placed in the home's bin folder is the one in play; env_
        // restores the variable after each test.
        env_.unset("PALLORIN_WHISPER_BIN");
        // The window's folder holds whisper-cli and the recorder; the model is on disk.
        const auto bin = home.path() / "bin";
        std::filesystem::create_directories(bin);
        test::write_file(bin / "whisper-cli", "#!/bin/sh\n");
        test::write_file(bin / "pallorin-recorder", "#!/bin/sh\n");
        std::filesystem::create_directories(data_dir / "models");
        // 1000001 bytes, the same size the runtime tests use as just over the smallest model taken
        // as present.
        test::write_file(data_dir / "models" / "ggml-small.bin", std::string(1000001, 'm'));
    }

    // The handler's result is dereferenced without a check, so the command must be registered
    // under this exact name.
    Answer prepare(const json& args) { return *invoke_handler(*state, "prepare_local_runtime", args); }
    std::string log() const { return test::read_file(data_dir / "logs" / "pallorin.log"); }
    // Reads lines under lines_mutex and keeps those containing the compact text
    // "event":"bootstrap"; a differently spaced JSON line would not match.
    std::vector<std::string> bootstrap_lines() {
        std::lock_guard lock(lines_mutex);
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.find("\"event\":\"bootstrap\"") != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    testing::ScopedEnv env_;
};

TEST_F(PrepareCommandTest, TranscriptionOnlyIsStoredLoggedAndPrepared) {
    // Success answers null, stores summaries=false and logs the transcription-only choice.
    auto answer = prepare({{"summaries", false}});

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(load_settings(data_dir).summaries, std::optional<bool>(false));
    EXPECT_NE(log().find(" Prepare requested: transcription only.\n"), std::string::npos);
    auto events = bootstrap_lines();
    // Exactly three bootstrap events, the last being phase ready at 100 percent with an empty
    // detail.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events.back().find(R"({"phase":"ready","percent":100,"detail":""})"), std::string::npos);
}

TEST_F(PrepareCommandTest, TheChoiceOfNotesIsStoredEvenWhenThePreparationFails) {
    // A file where the engine's model folder belongs stops the preparation at its first step.
    test::write_file(data_dir / "ollama", "in the way");
    auto settings = load_settings(data_dir);
    // A stored llm_model lets the test show that saving the choice keeps the other settings.
    settings.llm_model = "llama3:8b";
    ASSERT_TRUE(save_settings(data_dir, settings));

    auto answer = prepare({{"summaries", true}});

    ASSERT_FALSE(answer);
    // The failure text carries the operating system's error number.
    EXPECT_NE(answer.error().find("(os error "), std::string::npos) << answer.error();
    auto stored = load_settings(data_dir);
    EXPECT_EQ(stored.summaries, std::optional<bool>(true));
    EXPECT_EQ(stored.llm_model, "llama3:8b");
    EXPECT_NE(log().find(" Prepare requested: transcription and notes.\n"), std::string::npos);
    // No bootstrap event is emitted when the first step fails.
    EXPECT_TRUE(bootstrap_lines().empty());
}

TEST_F(PrepareCommandTest, SettingsThatCannotBeSavedStopTheCommand) {
    // A folder at the settings file's path makes saving fail.
    std::filesystem::create_directories(data_dir / "settings.json" / "in-the-way");

    auto answer = prepare({{"summaries", false}});

    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_TRUE(bootstrap_lines().empty()) << "the preparation ran";
}

TEST_F(PrepareCommandTest, TheChoiceIsARequiredBoolean) {
    // A missing key, null and a string are each rejected with an error naming the field.
    for (const json& args : {json::object(), json{{"summaries", nullptr}}, json{{"summaries", "yes"}}}) {
        auto answer = prepare(args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_NE(answer.error().find("summaries"), std::string::npos) << answer.error();
    }
    // Validation comes before anything is stored, so no settings file appears.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "settings.json"));
    EXPECT_TRUE(bootstrap_lines().empty());
}

}  // namespace
}  // namespace pallorin
