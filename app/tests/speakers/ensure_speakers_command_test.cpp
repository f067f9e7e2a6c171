// The Settings command ensure_speakers through the dispatcher.

#include <gtest/gtest.h>

#include <memory>

#include "commands/dispatcher.hpp"
#include "speaker_fixture.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

using speaker_test::log_messages;
using speaker_test::ScopedEnv;
using speaker_test::write_file;
using speaker_test::write_script;

// Drives the ensure_speakers command through invoke_handler against an AppState over a fresh data
// folder. It checks the reply and also what the install leaves behind in the log and in the
// shell's events. SetUp builds the state from data_dir and the recording shell, and a null state
// stops the test. A ready install answers JSON null with one done event, and a failed download
// answers with the install's error text.
class EnsureSpeakersCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = dir.path() / "data";
        state = speaker_test::make_state(shell, data_dir);
        ASSERT_NE(state, nullptr);
    }

    ScopedEnv env;
    TempDir dir;
    RecordingShell shell;
    std::filesystem::path data_dir;
    std::unique_ptr<AppState> state;
};

TEST_F(EnsureSpeakersCommandTest, ReadyToolsAnswerNull) {
    // A stub program named by the variable, plus both model files, make the tools count as ready.
    // The handler therefore sends just the one model-download event checked below.
    env.set("PALLORIN_DIARIZE_BIN", write_script(dir.path() / "diarize", "exit 0\n").string());
    std::filesystem::create_directories(segmentation_model_path(data_dir).parent_path());
    write_file(segmentation_model_path(data_dir), "s");
    write_file(embedding_model_path(data_dir), "e");

    auto answer = invoke_handler(*state, "ensure_speakers", nlohmann::json::object());

    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_TRUE((*answer)->is_null());
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{"Speaker tools requested from Settings."});
    ASSERT_EQ(shell.named("model-download").size(), 1u);
    EXPECT_EQ(shell.named("model-download").front().text, R"({"name":"speakers","pct":100,"done":true})");
}

TEST_F(EnsureSpeakersCommandTest, FailedInstallAnswersItsError) {
    // Downloads go to a port with nothing listening, and the program variable is unset so the
    // tools are not ready. The install must then download and fail. The request is still logged
    // first.
    testing::ClosedPort nobody;
    env.set("PALLORIN_SPEAKER_DOWNLOADS_URL", nobody.url(""));
    env.unset("PALLORIN_DIARIZE_BIN");

    auto answer = invoke_handler(*state, "ensure_speakers", nlohmann::json::object());

    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_TRUE(answer->error().starts_with("Download failed: ")) << answer->error();
    EXPECT_EQ(log_messages(data_dir), std::vector<std::string>{"Speaker tools requested from Settings."});
}

}  // namespace
}  // namespace pallorin
