// Meeting notes on a real library: events, stored statuses and the commands' answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "engine/notes.hpp"
#include "engine_fixture.hpp"
#include "notes_texts.hpp"

namespace pallorin::test {
namespace {

using namespace std::chrono_literals;

// Adds the helpers the notes tests share: hand-built event lines, breaking the library lock, and
// deleting a row behind a running summary.
class NotesTest : public NotesFixture {
protected:
    // Puts another AppState in the fixture's place for one scope.
    class StateInPlace {
    public:
        StateInPlace(std::unique_ptr<AppState>& slot, std::unique_ptr<AppState> other)
            : slot_(slot), other_(std::move(other)) {
            // After this swap the fixture's state points at the new AppState, and other_ keeps the
            // fixture's own state until the guard ends.
            std::swap(slot_, other_);
        }
        // Swaps back on every scope exit, including an ASSERT return. The borrowed AppState is
        // then destroyed together with the guard.
        ~StateInPlace() { std::swap(slot_, other_); }
        StateInPlace(const StateInPlace&) = delete;
        StateInPlace& operator=(const StateInPlace&) = delete;

    private:
        std::unique_ptr<AppState>& slot_;
        std::unique_ptr<AppState> other_;
    };

    // Builds the exact event line with keys in ascending order. The token is inserted as is, so
    // callers pass it already JSON-escaped, for example "\\n".
    std::string token_event(const std::string& id, const std::string& token, bool done) const {
        return R"(summary-token {"done":)" + std::string(done ? "true" : "false") + R"(,"meetingId":")" + id +
               R"(","token":")" + token + R"("})";
    }
    std::string status_event(const std::string& id, const std::string& message) const {
        return R"(summary-status {"meetingId":")" + id + R"(","message":")" + message + R"("})";
    }
    // Leaves the library lock as a holder that failed abnormally leaves it.
    void break_library_lock() {
        try {
            // The exception leaves the scope while this guard still holds the lock. That abnormal
            // release is what later makes lock() answer "Library lock failed.".
            auto held = state->db.lock();
            throw std::runtime_error("the holder failed");
        } catch (const std::runtime_error&) {
        }
    }
    void delete_row(const std::string& id) {
        auto library = state->db.lock_ignoring_broken();
        ASSERT_TRUE(delete_meeting_row(*library, id));
    }
    // The closing event of a streamed summary has an empty token and done set to true.
    bool final_token_sent(const std::string& id) const {
        const auto lines = shell.lines();
        return std::ranges::find(lines, token_event(id, "", true)) != lines.end();
    }
};

TEST_F(NotesTest, ShortTranscriptStreamsStoresAndWritesTheDocument) {
    const std::string transcript = "[mic] We ship on Friday.\n[system] Agreed.\n";
    auto id = seed(transcript, "en");
    // The model's pieces are streamed untouched. The stored summary is their join, "\n##
    // Summary\nShip Friday.  \n", trimmed at both ends.
    engine.queue("/api/generate", FakeOllama::generation({"\n## Summary", "\nShip Friday.", "  \n"}));

    auto meeting = summarize_meeting(*state, shell, id);
    ASSERT_TRUE(meeting) << meeting.error();
    EXPECT_EQ(meeting->summary_md, "## Summary\nShip Friday.");
    EXPECT_EQ(meeting->status, kStatusReady);
    EXPECT_EQ(meeting->error, "");
    EXPECT_EQ(meeting->transcript, transcript);
    // The meeting returned to the caller matches the stored record field for field.
    EXPECT_EQ(*meeting, stored(id));

    EXPECT_EQ(shell.lines(), (std::vector<std::string>{
                                 token_event(id, "\\n## Summary", false),
                                 token_event(id, "\\nShip Friday.", false),
                                 token_event(id, "  \\n", false),
                                 token_event(id, "", true),
                             }));
    auto requests = engine.requests("/api/generate");
    ASSERT_EQ(requests.size(), 1u);
    // A transcript this short goes in one request, with the English system prompt and the raw
    // transcript as the prompt.
    EXPECT_EQ(requests[0].body, notes_request_body(joined_lines(kEnglishSystemLines), transcript));

    // A successful run also writes the notes document into transcripts/<id>.md.
    std::ifstream document(state->data_dir / "transcripts" / (id + ".md"));
    EXPECT_TRUE(document.good());
}

TEST_F(NotesTest, LongTranscriptGoesInPartsThenOneStreamedMerge) {
    const std::string paragraph(10000, 'x');
    // Each 10000-character paragraph plus the next one would pass the 12000-character part budget,
    // so the transcript becomes three parts and then one merge.
    const std::string transcript = paragraph + "\n\n" + paragraph + "\n\n" + paragraph;
    auto id = seed(transcript, "es");
    engine.queue("/api/generate", FakeOllama::generation({"uno"}));
    engine.queue("/api/generate", FakeOllama::generation({"dos "}));
    engine.queue("/api/generate", FakeOllama::generation({" tres"}));
    engine.queue("/api/generate", FakeOllama::generation({"## Resumen", " final "}));

    auto meeting = summarize_meeting(*state, shell, id);
    ASSERT_TRUE(meeting) << meeting.error();
    // The merge output "## Resumen" + " final " is trimmed to "## Resumen final" when stored.
    EXPECT_EQ(meeting->summary_md, "## Resumen final");

    // Parts report progress only through status events; tokens are streamed only for the merge.
    EXPECT_EQ(shell.lines(), (std::vector<std::string>{
                                 status_event(id, "Summarizing part 1 of 3."),
                                 status_event(id, "Summarizing part 2 of 3."),
                                 status_event(id, "Summarizing part 3 of 3."),
                                 token_event(id, "## Resumen", false),
                                 token_event(id, " final ", false),
                                 token_event(id, "", true),
                             }));
    const std::string system = joined_lines(kSpanishSystemLines);
    auto requests = engine.requests("/api/generate");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].body, notes_request_body(system, "This is part 1 of 3 of one meeting.\n\n" + paragraph));
    EXPECT_EQ(requests[1].body, notes_request_body(system, "This is part 2 of 3 of one meeting.\n\n" + paragraph));
    EXPECT_EQ(requests[2].body, notes_request_body(system, "This is part 3 of 3 of one meeting.\n\n" + paragraph));
    // The partial notes go into the merge untrimmed.
    EXPECT_EQ(requests[3].body,
              notes_request_body(system, std::string(kSpanishMerge) + "\n\nuno\n\n---\n\ndos \n\n---\n\n tres"));
}

TEST_F(NotesTest, TheMeetingsLanguageChoosesThePrompts) {
    // The prompts are matched exactly, so "auto" and upper-case "EN" both fall back to the default
    // texts.
    const std::string fallback = joined_lines(kDefaultSystemLines);
    struct Case {
        const char* language;
        std::string system;
        std::string_view merge;
    };
    const std::vector<Case> cases = {
        {"en", joined_lines(kEnglishSystemLines), kEnglishMerge},
        {"es", joined_lines(kSpanishSystemLines), kSpanishMerge},
        {"auto", fallback, kDefaultMerge},
        {"EN", fallback, kDefaultMerge},
    };
    // Two paragraphs of 12000 characters: too long for one request, one part each.
    const std::string paragraph(12000, 'y');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // The fake engine keeps every request across cases, so indexes are taken relative to the
        // count before this case.
        const auto before = engine.requests("/api/generate").size();
        auto id = seed(paragraph + "\n\n" + paragraph, c.language);
        engine.queue("/api/generate", FakeOllama::generation({"a"}));
        engine.queue("/api/generate", FakeOllama::generation({"b"}));
        ASSERT_TRUE(summarize_meeting(*state, shell, id));
        auto requests = engine.requests("/api/generate");
        // Two parts plus one merge make three requests per case.
        ASSERT_EQ(requests.size(), before + 3);
        EXPECT_EQ(requests[before].body, notes_request_body(c.system, "This is part 1 of 2 of one meeting.\n\n" + paragraph));
        // The partial notes "a" and "b" follow the merge text, separated by "---" lines.
        EXPECT_EQ(requests[before + 2].body,
                  notes_request_body(c.system, std::string(c.merge) + "\n\na\n\n---\n\nb"));
    }
}

TEST_F(NotesTest, AFailedPartStopsTheRunAndStoresTheError) {
    const std::string paragraph(10000, 'x');
    auto id = seed(paragraph + "\n\n" + paragraph + "\n\n" + paragraph);
    engine.queue("/api/generate", FakeOllama::generation({"one"}));
    // The second part answers only spaces, which counts as an empty summary. The run stops there,
    // so the third part is never requested and nothing reaches the merge.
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
    // Sends one token line and then breaks the connection before the stream is done.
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
        // Each case seeds a fresh meeting, so the stored error checked below belongs to that case
        // only.
        auto id = seed("words");
        auto meeting = summarize_meeting(*state, shell, id);
        ASSERT_FALSE(meeting);
        EXPECT_EQ(meeting.error(), c.error);
        EXPECT_EQ(stored(id).status, kStatusError);
        EXPECT_EQ(stored(id).error, c.error);
    }
}

TEST_F(NotesTest, RefusalsBeforeAnyRequestLeaveTheStatusAlone) {
    // A transcript of only whitespace counts as empty, so the run asks for a transcription first.
    auto blank = seed(" \n\t ", "en", kStatusTranscribed);
    auto missing = new_meeting_id();
    // Seeded as ready, so the checks below can show that a notes-off refusal does not change the
    // status.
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
    // None of the refusals contacted the engine or emitted an event.
    EXPECT_TRUE(engine.requests("/api/generate").empty());
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(NotesTest, TheStatusIsSummarizingWhileTheModelWrites) {
    auto id = seed("words");
    // The callback runs after each piece is sent. Blocking on piece 0 holds the stream open midway
    // until the test releases it.
    FakeOllama::Answer slow = FakeOllama::generation({"a", "b"}, 0ms);
    std::promise<void> first_sent;
    std::promise<void> release;
    auto released = release.get_future().share();
    // released is a shared_future copied into the callback, so the wait does not depend on the
    // promise's scope.
    slow.on_piece_sent = [&, released](std::size_t index) {
        if (index != 0) return;
        first_sent.set_value();
        released.wait();
    };
    engine.queue("/api/generate", slow);
    // Runs on another thread so the test can inspect the library while the fake engine is held.
    auto run = std::async(std::launch::async, [&] { return summarize_meeting(*state, shell, id); });
    first_sent.get_future().wait();
    // The library stays usable during the request.
    EXPECT_EQ(stored(id).status, kStatusSummarizing);
    // Lets the stream finish; run.get() then waits for the worker and takes its answer.
    release.set_value();
    auto meeting = run.get();
    ASSERT_TRUE(meeting) << meeting.error();
    EXPECT_EQ(meeting->status, kStatusReady);
}

// A library lock broken at any point of a run: nothing is stored once it is broken, and the
// run answers the lock's text, or the generation's own failure when that came first.
TEST_F(NotesTest, ABrokenLibraryLockStopsTheRunWhereItBreaks) {
    enum class When { BeforeTheRun, WhileTheModelWrites };
    FakeOllama::Answer cut = FakeOllama::lines({FakeOllama::token_line("half")});
    cut.break_off = true;
    struct Case {
        const char* name;
        When when;
        FakeOllama::Answer answer;
        std::string error;
        std::string status_after;
        std::size_t requests;  // generation requests sent
    };
    const std::vector<Case> cases = {
        {"before the run", When::BeforeTheRun, FakeOllama::generation({"Notes."}), "Library lock failed.",
         kStatusTranscribed, 0},
        {"while the notes are written", When::WhileTheModelWrites, FakeOllama::generation({"Notes."}),
         "Library lock failed.", kStatusSummarizing, 1},
        // The failure cannot be stored either: the meeting keeps the status of the run.
        {"while a failing model writes", When::WhileTheModelWrites, cut,
         "The local model stopped answering before it finished.", kStatusSummarizing, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A broken lock stays broken: each case runs on a library of its own.
        test_support::TempFolder case_home;
        EventShell case_shell(case_home.path() / "com.pallorin.app");
        auto made = setup_app(case_shell);
        ASSERT_TRUE(made) << made.error();
        // in_place is declared after case_shell and case_home, so it is destroyed first and the
        // borrowed AppState goes away while its shell still exists.
        StateInPlace in_place(state, std::move(*made));
        // This now writes the settings of the case's own library, because state points there.
        set_notes(true);
        auto id = seed("words");
        const auto before = engine.requests("/api/generate").size();

        // Broken before the run, nothing is sent and the meeting stays transcribed.
        if (c.when == When::BeforeTheRun) break_library_lock();
        if (c.when == When::WhileTheModelWrites) {
            FakeOllama::Answer answer = c.answer;
            // Breaks the lock right after the first piece, when the summarizing status has already
            // been stored.
            answer.on_piece_sent = [this](std::size_t index) {
                if (index == 0) break_library_lock();
            };
            engine.queue("/api/generate", answer);
        }

        auto meeting = summarize_meeting(*state, case_shell, id);

        ASSERT_FALSE(meeting);
        EXPECT_EQ(meeting.error(), c.error);
        const Meeting after = stored(id);
        EXPECT_EQ(after.status, c.status_after);
        // Neither an error nor a summary reached the record once the lock broke.
        EXPECT_EQ(after.error, "");
        EXPECT_EQ(after.summary_md, "");
        EXPECT_EQ(engine.requests("/api/generate").size(), before + c.requests);
        const auto lines = case_shell.lines();
        // No final token is emitted for a run the lock stopped.
        EXPECT_EQ(std::ranges::find(lines, token_event(id, "", true)), lines.end());
    }
}

// The meeting is deleted while the model writes its notes: nothing brings it back.
TEST_F(NotesTest, AMeetingDeletedWhileItsNotesAreWrittenStaysDeleted) {
    FakeOllama::Answer cut = FakeOllama::lines({FakeOllama::token_line("half")});
    cut.break_off = true;
    struct Case {
        const char* name;
        FakeOllama::Answer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"notes written", FakeOllama::generation({"Notes."}), kMeetingGone},
        {"notes failing", cut, "The local model stopped answering before it finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = seed("words");
        FakeOllama::Answer answer = c.answer;
        // Deletes the row after the first piece; id is captured by value so each case deletes its
        // own meeting.
        answer.on_piece_sent = [this, id](std::size_t index) {
            if (index == 0) delete_row(id);
        };
        engine.queue("/api/generate", answer);

        auto meeting = summarize_meeting(*state, shell, id);

        ASSERT_FALSE(meeting);
        EXPECT_EQ(meeting.error(), c.error);
        auto after = stored_or_error(id);
        // The stored read must fail: neither a finished summary nor a stored error may recreate
        // the deleted row.
        ASSERT_FALSE(after) << "the meeting came back with status " << after->status;
        EXPECT_EQ(after.error(), kMeetingGone);
        EXPECT_FALSE(final_token_sent(id));
        // No notes document is written for a meeting that no longer exists.
        EXPECT_FALSE(std::filesystem::exists(state->data_dir / "transcripts" / (id + ".md")));
    }
}

// --- The commands, as the page calls them. ---

nlohmann::ordered_json call(AppState& state, std::string_view name, const nlohmann::json& args, bool ok = true) {
    // A missing outer value fails the test and gives null. An inner error is returned as a JSON
    // string, so failures can be compared with their text.
    auto answer = invoke_handler(state, name, args);
    EXPECT_TRUE(answer.has_value()) << name;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->has_value(), ok) << (answer->has_value() ? answer->value().dump() : answer->error());
    return answer->has_value() ? answer->value() : nlohmann::ordered_json(answer->error());
}

TEST_F(NotesTest, StatusCommandAnswersRunningAndVersion) {
    // With nothing queued, the fake answers its default version.
    EXPECT_EQ(call(*state, "ai_status", {}).dump(), R"({"running":true,"version":"0.0.0-fake"})");
    engine.queue("/api/version", FakeOllama::fixed(200, "not json"));
    // A version reply that is not JSON still counts as running, with an empty version.
    EXPECT_EQ(call(*state, "ai_status", {}).dump(), R"({"running":true,"version":""})");
    env_set("PALLORIN_OLLAMA_URL", "");
    EXPECT_EQ(call(*state, "ai_status", {}).dump(), R"({"running":false,"version":""})");
}

TEST_F(NotesTest, ModelCommands) {
    // Model order follows the reply, and each entry is rewritten as name then sizeBytes.
    engine.queue("/api/tags", FakeOllama::fixed(200, R"({"models":[{"size":2,"name":"b"},{"name":"a","size":1}]})"));
    EXPECT_EQ(call(*state, "ai_list_models", {}).dump(), R"([{"name":"b","sizeBytes":2},{"name":"a","sizeBytes":1}])");

    // One progress line of 1 out of 4 reports 25 percent. The closing event has done set and pct
    // 0.
    engine.queue("/api/pull", FakeOllama::pull({{1, 4}}));
    EXPECT_EQ(call(*state, "ai_ensure_model", {{"name", "q:7b"}}).dump(), "null");
    EXPECT_EQ(shell.lines(), (std::vector<std::string>{
                                 R"(model-pull {"done":false,"name":"q:7b","pct":25})",
                                 R"(model-pull {"done":true,"name":"q:7b","pct":0})",
                             }));
    engine.queue("/api/pull", FakeOllama::fixed(500, ""));
    EXPECT_EQ(call(*state, "ai_ensure_model", {{"name", "q:7b"}}, false), "Couldn't download q:7b.");
    // With no name given, the command fails with some non-empty message.
    EXPECT_FALSE(call(*state, "ai_ensure_model", {}, false).get<std::string>().empty());
}

TEST_F(NotesTest, GenerateCommandSendsAiTokensAndAnswersUntrimmed) {
    engine.queue("/api/generate", FakeOllama::generation({" a", "b "}));
    EXPECT_EQ(call(*state, "ai_generate", {{"model", "m"}, {"prompt", "p"}}).dump(), R"(" ab ")");
    // Without a system argument the request carries an empty system text and the same options as
    // the notes requests.
    EXPECT_EQ(engine.requests("/api/generate").at(0).body,
              R"({"model":"m","options":{"num_ctx":8192,"temperature":0.2},"prompt":"p","stream":true,"system":""})");
    // Only the streamed pieces are emitted as ai-token events; no closing event follows, and the
    // answer is the untrimmed join " ab ".
    EXPECT_EQ(shell.lines(), (std::vector<std::string>{R"(ai-token {"done":false,"token":" a"})",
                                                       R"(ai-token {"done":false,"token":"b "})"}));

    engine.queue("/api/generate", FakeOllama::generation({"x"}));
    call(*state, "ai_generate", {{"model", "m"}, {"prompt", "p"}, {"system", "sys"}});
    EXPECT_TRUE(engine.requests("/api/generate").at(1).body.ends_with(R"("system":"sys"})"));
}

TEST_F(NotesTest, SummarizeCommandAnswersTheMeeting) {
    auto id = seed("words");
    // No answer is queued, so the fake engine's default generation becomes the summary "Notes.".
    auto answer = call(*state, "summarize_meeting", {{"meetingId", id}});
    // The command answers the stored meeting in its JSON form.
    EXPECT_EQ(answer.dump(), write_meeting_json(stored(id)).dump());
    EXPECT_EQ(answer["summaryMd"], "Notes.");
    set_notes(false);
    // With notes off, the command answers the error text "notes_off".
    EXPECT_EQ(call(*state, "summarize_meeting", {{"meetingId", id}}, false), "notes_off");
}

}  // namespace
}  // namespace pallorin::test
