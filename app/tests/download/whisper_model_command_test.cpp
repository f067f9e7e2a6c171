// download_whisper_model through pallorin-harness: events reach the page before the answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

// Every output line of one harness run, in order.
std::vector<json> run_harness(const std::filesystem::path& data_home, const std::string& hub,
                              const std::vector<json>& commands) {
    // Copies the current environment minus the two variables, so that each one reaches the child
    // once, with the value set just below.
    std::vector<std::string> env;
    for (auto& entry : env_snapshot()) {
        if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("PALLORIN_MODEL_HUB_URL=")) env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    env.push_back("PALLORIN_MODEL_HUB_URL=" + hub);
    std::string input;
    // Each command gets its index as its id, written as one JSON object per line, so each answer
    // can be matched back to the command that caused it.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        input += json{{"id", i}, {"cmd", commands[i]["cmd"]}, {"args", commands[i]["args"]}}.dump() + "\n";
    }
    SpawnOptions options;
    options.argv = {std::string(PALLORIN_BIN_DIR) + "/pallorin-harness"};
    options.env = env;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    auto ran = run_to_end(options, std::chrono::minutes(2), input);
    std::vector<json> lines;
    // EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in functions that
    // return void. On a failure the message is the child's stderr if it ran, or else the spawn
    // error.
    EXPECT_TRUE(ran && ran->exited_ok()) << (ran ? ran->err : ran.error());
    if (!ran) return lines;
    // Splits stdout at line feeds. When no line feed is found, substr takes the rest, so a last
    // line without one is still read. A trailing line feed ends the loop with no empty entry.
    // Every line must be JSON, or json::parse throws.
    std::size_t start = 0;
    while (start < ran->out.size()) {
        auto end = ran->out.find('\n', start);
        lines.push_back(json::parse(ran->out.substr(start, end - start)));
        start = end == std::string::npos ? ran->out.size() : end + 1;
    }
    return lines;
}

TEST(DownloadWhisperModelCommand, EventsComeBeforeTheAnswerAndTheModelIsStored) {
    LoopbackServer http;
    auto body = std::make_shared<std::string>(patterned_body(300000));
    std::mutex requested_mutex;
    std::string requested;
    // The regex captures the file name. The path is stored under the mutex because the handler
    // runs on the server's thread while the test reads it.
    http.server.Get(R"(/hub-owner/whisper\.cpp/resolve/main/(.*))",
                    [&, body](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(requested_mutex);
                        requested = req.path;
                        res.set_content(*body, "application/octet-stream");
                    });
    http.start();
    TempDir home;

    // The hub is the loopback server plus "/hub-owner", so the harness should request
    // /hub-owner/whisper.cpp/resolve/main/ggml-small.bin, which is the path checked below.
    auto lines = run_harness(home.path(), http.url("/hub-owner"),
                             {json{{"cmd", "download_whisper_model"}, {"args", {{"name", "small"}}}}});

    ASSERT_FALSE(lines.empty());
    std::lock_guard lock(requested_mutex);
    EXPECT_EQ(requested, "/hub-owner/whisper.cpp/resolve/main/ggml-small.bin");
    // The answer to command id 0 must be the last line: every event is written before it, and a
    // successful download answers with a null value.
    const json& answer = lines.back();
    EXPECT_EQ(answer, (json{{"id", 0}, {"ok", true}, {"value", nullptr}}));
    // At least three lines means at least two model-download events come before the answer.
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i]["event"], "model-download") << lines[i].dump();
    // The line just before the answer is the final event, with pct 100 and done true.
    EXPECT_EQ(lines[lines.size() - 2]["payload"], (json{{"name", "small"}, {"pct", 100}, {"done", true}}));
    // The model is stored under the data home, in com.pallorin.app/models, with the bytes served
    // unchanged.
    EXPECT_TRUE(read_file(home.path() / "com.pallorin.app" / "models" / "ggml-small.bin") == *body);
}

TEST(DownloadWhisperModelCommand, BadNamesAndArgumentsAnswerErrors) {
    TempDir home;
    // Port 9 on loopback serves as the hub, but the argument checks reject each command before any
    // request is made, so no event may appear.
    auto lines = run_harness(home.path(), "http://127.0.0.1:9/none",
                             {json{{"cmd", "download_whisper_model"}, {"args", {{"name", "Small"}}}},
                              json{{"cmd", "download_whisper_model"}, {"args", {{"name", 5}}}},
                              json{{"cmd", "download_whisper_model"}, {"args", json::object()}}});
    // Answers are keyed by id, so the test does not depend on the order of the lines.
    std::map<int, json> answers;
    for (const auto& line : lines) {
        ASSERT_FALSE(line.contains("event")) << line.dump();
        answers[line["id"].get<int>()] = line;
    }
    ASSERT_EQ(answers.size(), 3u);
    // "Small" is rejected because the name check is case-sensitive. Ids 1 and 2 (a number, and no
    // name at all) are argument errors, and their texts name both the field and the command.
    EXPECT_EQ(answers[0]["error"], "Choose the small or base Whisper model.");
    for (int id : {1, 2}) {
        EXPECT_EQ(answers[id]["ok"], false);
        std::string error = answers[id]["error"];
        EXPECT_NE(error.find("name"), std::string::npos) << error;
        EXPECT_NE(error.find("download_whisper_model"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace pallorin
