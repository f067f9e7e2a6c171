// Meeting notes on a real library: events, stored statuses and the commands' answers.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "engine/notes.hpp"
#include "engine/prompts.hpp"
#include "engine_fixture.hpp"

namespace pallorin::test {
namespace {

using namespace std::chrono_literals;

class NotesTest : public NotesFixture {
protected:
    std::string token_event(const std::string& id, const std::string& token, bool done) const {
        return R"(summary-token {"done":)" + std::string(done ? "true" : "false") + R"(,"meetingId":")" + id +
               R"(","token":")" + token + R"("})";
    }
    std::string status_event(const std::string& id, const std::string& message) const {
        return R"(summary-status {"meetingId":")" + id + R"(","message":")" + message + R"("})";
    }
    std::string generate_body(const std::string& system, const std::string& prompt) const {
        nlohmann::json body = {{"model", "notes-model"},
                               {"options", {{"num_ctx", 8192}, {"temperature", 0.2}}},
                               {"prompt", prompt},
                               {"stream", true},
                               {"system", system}};
        return body.dump();
    }
};

TEST_F(NotesTest, ShortTranscriptStreamsStoresAndWritesTheDocument) {
    const std::string transcript = "[mic] We ship on Friday.\n[system] Agreed.\n";
    auto id = seed(transcript, "en");
    engine.queue("/api/generate", FakeOllama::generation({"\n## Summary", "\nShip Friday.", "  \n"}));

    auto meeting = summarize_meeting(*state, shell, id);
    ASSERT_TRUE(meeting) << meeting.error();
    EXPECT_EQ(meeting->summary_md, "## Summary\nShip Friday.");
    EXPECT_EQ(meeting->status, kStatusReady);
    EXPECT_EQ(meeting->error, "");
    EXPECT_EQ(meeting->transcript, transcript);
    EXPECT_EQ(*meeting, stored(id));

    EXPECT_EQ(shell.lines(), (std::vector<std::string>{
                                 token_event(id, "\\n## Summary", false),
                                 token_event(id, "\\nShip Friday.", false),
                                 token_event(id, "  \\n", false),
                                 token_event(id, "", true),
                             }));
    auto requests = engine.requests("/api/generate");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, generate_body(std::string(notes_system_prompt("en")), transcript));

    std::ifstream document(state->data_dir / "transcripts" / (id + ".md"));
    EXPECT_TRUE(document.good());
}

TEST_F(NotesTest, LongTranscriptGoesInPartsThenOneStreamedMerge) {
    const std::string paragraph(10000, 'x');
    const std::string transcript = paragraph + "\n\n" + paragraph + "\n\n" + paragraph;
    auto id = seed(transcript, "es");
    engine.queue("/api/generate", FakeOllama::generation({"uno"}));
    engine.queue("/api/generate", FakeOllama::generation({"dos "}));
    engine.queue("/api/generate", FakeOllama::generation({" tres"}));
    engine.queue("/api/generate", FakeOllama::generation({"## Resumen", " final "}));

    auto meeting = summarize_meeting(*state, shell, id);
    ASSERT_TRUE(meeting) << meeting.error();
    EXPECT_EQ(meeting->summary_md, "## Resumen final");

    EXPECT_EQ(shell.lines(), (std::vector<std::string>{
                                 status_event(id, "Summarizing part 1 of 3."),
                                 status_event(id, "Summarizing part 2 of 3."),
                                 status_event(id, "Summarizing part 3 of 3."),
                                 token_event(id, "## Resumen", false),
                                 token_event(id, " final ", false),
                                 token_event(id, "", true),
                             }));
    const std::string system(notes_system_prompt("es"));
    auto requests = engine.requests("/api/generate");
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i].body, generate_body(system, part_prompt(i + 1, 3, paragraph))) << i;
    // The partial notes go into the merge untrimmed.
    EXPECT_EQ(requests[3].body, generate_body(system, std::string(merge_prompt("es")) + "\n\nuno\n\n---\n\ndos \n\n---\n\n tres"));
}

TEST_F(NotesTest, AFailedPartStopsTheRunAndStoresTheError) {
    const std::string paragraph(10000, 'x');
    auto id = seed(paragraph + "\n\n" + paragraph + "\n\n" + paragraph);
    engine.queue("/api/generate", FakeOllama::generation({"one"}));
    engine.queue("/api/generate", FakeOllama::generation({"   "}));

    auto meeting = summarize_meeting(*state, shell, id);
    ASSERT_FALSE(meeting);
    EXPECT_EQ(meeting.error(), "The local model returned an empty summary.");
    EXPECT_EQ(engine.requests("/api/generate").size(), 2u);
    auto after = stored(id);
    EXPECT_EQ(after.status, kStatusError);
    EXPECT_EQ(after.error, "The local model returned an empty summary.");
    EXPECT_EQ(after.summary_md, "");
}

TEST_F(NotesTest, GenerationFailuresStoreStatusError) {
    testing::FakeOllama::Answer cut = FakeOllama::lines({FakeOllama::token_line("half")});
    cut.break_off = true;
    struct Case {
        const char* name;
        std::string base;
        std::optional<FakeOllama::Answer> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no engine", "", std::nullopt, kEngineNotRunning},
        {"refused", engine.base_url(), FakeOllama::fixed(500, "boom"), "The local model refused the request: boom"},
        {"cut", engine.base_url(), cut, "The local model stopped answering before it finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_set("PALLORIN_OLLAMA_URL", c.base);
        if (c.answer) engine.queue("/api/generate", *c.answer);
        auto id = seed("words");
        auto meeting = summarize_meeting(*state, shell, id);
        ASSERT_FALSE(meeting);
        EXPECT_EQ(meeting.error(), c.error);
        EXPECT_EQ(stored(id).status, kStatusError);
        EXPECT_EQ(stored(id).error, c.error);
    }
}

TEST_F(NotesTest, RefusalsBeforeAnyRequestLeaveTheStatusAlone) {
    auto blank = seed(" \n\t ", "en", kStatusTranscribed);
    auto missing = new_meeting_id();
    auto off = seed("words", "en", kStatusReady);

    auto answer = summarize_meeting(*state, shell, blank);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kTranscribeFirst);
    EXPECT_EQ(stored(blank).status, kStatusTranscribed);

    answer = summarize_meeting(*state, shell, missing);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kMeetingGone);

    for (std::optional<bool> setting : {std::optional<bool>(false), std::optional<bool>()}) {
        set_notes(setting);
        answer = summarize_meeting(*state, shell, off);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), kNotesOff);
        EXPECT_EQ(stored(off).status, kStatusReady);
    }
    EXPECT_TRUE(engine.requests("/api/generate").empty());
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(NotesTest, TheStatusIsSummarizingWhileTheModelWrites) {
    auto id = seed("words");
    FakeOllama::Answer slow = FakeOllama::generation({"a", "b"}, 0ms);
    std::promise<void> first_sent;
    std::promise<void> release;
    auto released = release.get_future().share();
    slow.on_piece_sent = [&, released](std::size_t index) {
        if (index != 0) return;
        first_sent.set_value();
        released.wait();
    };
    engine.queue("/api/generate", slow);
    auto run = std::async(std::launch::async, [&] { return summarize_meeting(*state, shell, id); });
    first_sent.get_future().wait();
    // The library stays usable during the request.
    EXPECT_EQ(stored(id).status, kStatusSummarizing);
    release.set_value();
    auto meeting = run.get();
    ASSERT_TRUE(meeting) << meeting.error();
    EXPECT_EQ(meeting->status, kStatusReady);
}

// --- The commands, as the page calls them. ---

nlohmann::ordered_json call(AppState& state, std::string_view name, const nlohmann::json& args, bool ok = true) {
    auto answer = invoke_handler(state, name, args);
    EXPECT_TRUE(answer.has_value()) << name;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->has_value(), ok) << (answer->has_value() ? answer->value().dump() : answer->error());
    return answer->has_value() ? answer->value() : nlohmann::ordered_json(answer->error());
}

TEST_F(NotesTest, StatusCommandAnswersRunningAndVersion) {
    EXPECT_EQ(call(*state, "ai_status", {}).dump(), R"({"running":true,"version":"0.0.0-fake"})");
    engine.queue("/api/version", FakeOllama::fixed(200, "not json"));
    EXPECT_EQ(call(*state, "ai_status", {}).dump(), R"({"running":true,"version":""})");
    env_set("PALLORIN_OLLAMA_URL", "");
    EXPECT_EQ(call(*state, "ai_status", {}).dump(), R"({"running":false,"version":""})");
}

TEST_F(NotesTest, ModelCommands) {
    engine.queue("/api/tags", FakeOllama::fixed(200, R"({"models":[{"size":2,"name":"b"},{"name":"a","size":1}]})"));
    EXPECT_EQ(call(*state, "ai_list_models", {}).dump(), R"([{"name":"b","sizeBytes":2},{"name":"a","sizeBytes":1}])");

    engine.queue("/api/pull", FakeOllama::pull({{1, 4}}));
    EXPECT_EQ(call(*state, "ai_ensure_model", {{"name", "q:7b"}}).dump(), "null");
    EXPECT_EQ(shell.lines(), (std::vector<std::string>{
                                 R"(model-pull {"done":false,"name":"q:7b","pct":25})",
                                 R"(model-pull {"done":true,"name":"q:7b","pct":0})",
                             }));
    engine.queue("/api/pull", FakeOllama::fixed(500, ""));
    EXPECT_EQ(call(*state, "ai_ensure_model", {{"name", "q:7b"}}, false), "Couldn't download q:7b.");
    EXPECT_FALSE(call(*state, "ai_ensure_model", {}, false).get<std::string>().empty());
}

TEST_F(NotesTest, GenerateCommandSendsAiTokensAndAnswersUntrimmed) {
    engine.queue("/api/generate", FakeOllama::generation({" a", "b "}));
    EXPECT_EQ(call(*state, "ai_generate", {{"model", "m"}, {"prompt", "p"}}).dump(), R"(" ab ")");
    EXPECT_EQ(engine.requests("/api/generate").at(0).body,
              R"({"model":"m","options":{"num_ctx":8192,"temperature":0.2},"prompt":"p","stream":true,"system":""})");
    EXPECT_EQ(shell.lines(), (std::vector<std::string>{R"(ai-token {"done":false,"token":" a"})",
                                                       R"(ai-token {"done":false,"token":"b "})"}));

    engine.queue("/api/generate", FakeOllama::generation({"x"}));
    call(*state, "ai_generate", {{"model", "m"}, {"prompt", "p"}, {"system", "sys"}});
    EXPECT_TRUE(engine.requests("/api/generate").at(1).body.ends_with(R"("system":"sys"})"));
}

TEST_F(NotesTest, SummarizeCommandAnswersTheMeeting) {
    auto id = seed("words");
    auto answer = call(*state, "summarize_meeting", {{"meetingId", id}});
    EXPECT_EQ(answer.dump(), write_meeting_json(stored(id)).dump());
    EXPECT_EQ(answer["summaryMd"], "Notes.");
    set_notes(false);
    EXPECT_EQ(call(*state, "summarize_meeting", {{"meetingId", id}}, false), "notes_off");
}

}  // namespace
}  // namespace pallorin::test
