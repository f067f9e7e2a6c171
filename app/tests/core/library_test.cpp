/*
 * Tests the meeting library end to end. The pure pieces come first: reading and writing the
 * segments column, the meeting JSON and text renderings, the full-text query builder, meeting ids,
 * and opening the SQLite file. LibraryTest then drives inserts, updates, listings and search, both
 * with and without the full-text index. It also covers rows the reader must refuse, exports and a
 * broken lock. Rows are mostly seeded straight through the sqlite command line, so the tests can
 * store values the program itself would never write. The last tests check that transcript rewrites
 * survive being cut off and that files are removed only inside a given root.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/file_replace.hpp"
#include "core/library.hpp"
#include "core/settings.hpp"
#include "core_fixture.hpp"

namespace pallorin {
namespace {

using test::CoreFixture;
using test::TempDir;

// A fixed id in the UUID form that is_meeting_id accepts. Sample meetings and transcript paths are
// built on it.
constexpr const char* kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Fills only the fields the render and JSON tests look at; the notes argument lands in summary_md,
// and every other field keeps Meeting's defaults.
Meeting sample_meeting(std::vector<Segment> segments, std::string transcript = "", std::string notes = "") {
    Meeting meeting;
    meeting.id = kIdA;
    meeting.created_ms = 1;
    meeting.segments = std::move(segments);
    meeting.transcript = std::move(transcript);
    meeting.summary_md = std::move(notes);
    return meeting;
}

// Each row pairs a stored text with the segments it must read as, or with nullopt where
// read_segments_json has to refuse it.
TEST(SegmentsJson, ReaderTable) {
    struct Case {
        const char* text;
        std::optional<std::vector<Segment>> want;  // nullopt: unreadable
    };
    // Accepted forms are objects with keys in any order, where unknown keys of any shape are
    // skipped and a missing speaker reads as empty, and arrays of three or four items with the
    // speaker last. Refused are negative, fractional, exponent or over-64-bit numbers, wrong
    // types, null text or speaker, a missing text, duplicate keys, arrays of two or five items,
    // trailing text or commas, leading zeros, lone surrogates, raw control characters and
    // ill-formed bytes.
    const Case cases[] = {
        {"[]", std::vector<Segment>{}},
        {" \n[ ] \t", std::vector<Segment>{}},
        {R"([{"startMs":0,"endMs":1500,"text":"Hi","speaker":"mic"}])", std::vector<Segment>{{0, 1500, "Hi", "mic"}}},
        {R"([{"text":"a","endMs":2,"startMs":1}])", std::vector<Segment>{{1, 2, "a", ""}}},
        {R"([{"startMs":1,"endMs":2,"text":"a","other":{"x":[1,2,{"y":null}]},"more":-1.5e3}])",
         std::vector<Segment>{{1, 2, "a", ""}}},
        {R"([[1,2,"a"],[3,4,"b","2"]])", std::vector<Segment>{{1, 2, "a", ""}, {3, 4, "b", "2"}}},
        {R"([{"startMs":18446744073709551615,"endMs":0,"text":"\u00e9\ud83d\ude00\n\"","speaker":""}])",
         std::vector<Segment>{{18446744073709551615ULL, 0, "\xC3\xA9\xF0\x9F\x98\x80\n\"", ""}}},
        {"{}", std::nullopt},
        {"", std::nullopt},
        {"[{}]", std::nullopt},
        {R"([{"startMs":-1,"endMs":2,"text":"a"}])", std::nullopt},
        {R"([{"startMs":1.0,"endMs":2,"text":"a"}])", std::nullopt},
        {R"([{"startMs":1e2,"endMs":2,"text":"a"}])", std::nullopt},
        {R"([{"startMs":18446744073709551616,"endMs":2,"text":"a"}])", std::nullopt},
        {R"([{"startMs":"1","endMs":2,"text":"a"}])", std::nullopt},
        {R"([{"startMs":1,"endMs":2,"text":null}])", std::nullopt},
        {R"([{"startMs":1,"endMs":2,"text":"a","speaker":null}])", std::nullopt},
        {R"([{"startMs":1,"endMs":2}])", std::nullopt},
        {R"([{"startMs":1,"startMs":1,"endMs":2,"text":"a"}])", std::nullopt},
        {R"([{"startMs":1,"endMs":2,"text":"a","x":1,"x":2}])", std::nullopt},
        {R"([[1,2]])", std::nullopt},
        {R"([[1,2,"a","b","c"]])", std::nullopt},
        {R"([[1,2,"a"]] x)", std::nullopt},
        {R"([[1,2,"a"],])", std::nullopt},
        {R"([[01,2,"a"]])", std::nullopt},
        {R"([[1,2,"\ud800"]])", std::nullopt},
        {"[[1,2,\"tab\there\"]]", std::nullopt},
        {"[[1,2,\"\xff\"]]", std::nullopt},
        {R"([{"startMs":1,"endMs":2,"text":"a","x":[1,]}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_segments_json(c.text);
        // Readability is compared first, so a wrong accept or refuse fails here before the
        // dereference below.
        ASSERT_EQ(read.has_value(), c.want.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.want);
        }
    }
}

TEST(SegmentsJson, WrittenFormReadsBack) {
    // In the written form the keys come in a fixed order, startMs, endMs, text then speaker, and
    // speaker is written even when empty.
    const std::vector<Segment> segments = {{0, 1, "a \"q\"", ""}, {5, 9, "b", "system"}};
    EXPECT_EQ(segments_json_text(segments),
              R"([{"startMs":0,"endMs":1,"text":"a \"q\"","speaker":""},{"startMs":5,"endMs":9,"text":"b","speaker":"system"}])");
    EXPECT_EQ(segments_json_text({}), "[]");
    // Whatever segments_json_text writes, read_segments_json reads back as the same segments.
    EXPECT_EQ(*read_segments_json(segments_json_text(segments)), segments);
}

TEST(SegmentsJson, AnswerFormOfTheStoredColumn) {
    // A column in the written form goes into a listing as it is; anything else is read and
    // written again, and what cannot be read gives no segments.
    struct Case {
        const char* stored;
        const char* answer;
    };
    const Case cases[] = {
        {"[]", "[]"},
        {R"([{"startMs":0,"endMs":1500,"text":"Hi","speaker":"mic"}])",
         R"([{"startMs":0,"endMs":1500,"text":"Hi","speaker":"mic"}])"},
        {"[{\"startMs\":18446744073709551615,\"endMs\":7,\"text\":\"\\\"q\\\" \\\\ \\b\\f\\n\\r\\t\\u001f\x7f"
         "\xC3\xA9\xF0\x9F\x98\x80\",\"speaker\":\"\"}]",
         "[{\"startMs\":18446744073709551615,\"endMs\":7,\"text\":\"\\\"q\\\" \\\\ \\b\\f\\n\\r\\t\\u001f\x7f"
         "\xC3\xA9\xF0\x9F\x98\x80\",\"speaker\":\"\"}]"},
        // Readable, but not as the program writes it.
        {R"( [{"startMs":0,"endMs":1,"text":"a","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}])"},
        {R"([{"startMs": 0,"endMs":1,"text":"a","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}])"},
        {R"([{"endMs":1,"startMs":0,"text":"a","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}])"},
        {R"([{"startMs":0,"endMs":1,"text":"a"}])", R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}])"},
        {R"([[0,1,"a","2"]])", R"([{"startMs":0,"endMs":1,"text":"a","speaker":"2"}])"},
        {R"([{"startMs":0,"endMs":1,"text":"a\/b","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"a/b","speaker":""}])"},
        {R"([{"startMs":0,"endMs":1,"text":"\u0041","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"A","speaker":""}])"},
        {R"([{"startMs":0,"endMs":1,"text":"\u00e9","speaker":""}])",
         "[{\"startMs\":0,\"endMs\":1,\"text\":\"\xC3\xA9\",\"speaker\":\"\"}]"},
        {R"([{"startMs":0,"endMs":1,"text":"\u001F","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"\u001f","speaker":""}])"},
        {R"([{"startMs":0,"endMs":1,"text":"\u0009","speaker":""}])", R"([{"startMs":0,"endMs":1,"text":"\t","speaker":""}])"},
        {R"([{"startMs":0,"endMs":1,"text":"a","speaker":"","x":1}])", R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}])"},
        {"[{\"startMs\":0,\"endMs\":1,\"text\":\"a\",\"speaker\":\"\"}]\n", R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}])"},
        // Unreadable.
        {R"([{"startMs":00,"endMs":1,"text":"a","speaker":""}])", "[]"},
        {R"([{"startMs":18446744073709551616,"endMs":1,"text":"a","speaker":""}])", "[]"},
        {"[{\"startMs\":0,\"endMs\":1,\"text\":\"tab\there\",\"speaker\":\"\"}]", "[]"},
        {"[{\"startMs\":0,\"endMs\":1,\"text\":\"\xff\",\"speaker\":\"\"}]", "[]"},
        {R"([{"startMs":0,"endMs":1,"text":"a","speaker":""},])", "[]"},
        {R"([{"startMs":0,"endMs":1,"text":"a","speaker":""}]])", "[]"},
        {R"([{"startMs":0,"endMs":1,"text":"a","speaker":"")", "[]"},
        {"{}", "[]"},
        {"", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Starting from "x" shows the segments are appended to what the answer already holds, not
        // written over it.
        std::string answer = "x";
        append_segments_answer(answer, c.stored);
        EXPECT_EQ(answer, std::string("x") + c.answer);
    }
}

TEST(MeetingJson, KeysInTableOrder) {
    Meeting meeting = sample_meeting({{1, 2, "x", "mic"}}, "t", "n");
    meeting.created_ms = -5;
    meeting.wav_path = "/w.wav";
    meeting.duration_ms = 18446744073709551615ULL;
    meeting.language = "es";
    meeting.status = "ready";
    meeting.error = "e";
    // Keys follow the table order from id to error. Segments come out as a nested array rather
    // than a string, and a negative createdMs and the largest 64-bit unsigned duration are both
    // written as plain numbers.
    EXPECT_EQ(write_meeting_json(meeting).dump(),
              std::string(R"({"id":")") + kIdA +
                  R"(","createdMs":-5,"wavPath":"/w.wav","durationMs":18446744073709551615,"transcript":"t",)"
                  R"("segments":[{"startMs":1,"endMs":2,"text":"x","speaker":"mic"}],"summaryMd":"n","language":"es",)"
                  R"("status":"ready","error":"e"})");
}

TEST(MeetingText, RenderTable) {
    struct Case {
        const char* name;
        Meeting meeting;
        const char* format;
        const char* want;
    };
    // Only the exact format "txt" gives plain text headed "Meeting"; "TXT" and "" give Markdown
    // with "# Meeting" and ## headings. A segment line is [mm:ss] plus a speaker tag: mic shows as
    // [this computer], system as [call], an empty speaker shows no tag and any other name is kept
    // in brackets. Seconds are truncated, so 59999 ms is 00:59, and minutes run past 59, so
    // 3725000 ms is 62:05. Text is trimmed, and any segments replace the transcript.
    const Case cases[] = {
        {"txt with two segments", sample_meeting({{0, 1, "Hello", "mic"}, {65000, 2, "Hi", "system"}}, "", "Notes"), "txt",
         "Meeting\n\n[00:00] [this computer] Hello\n[01:05] [call] Hi\n\nNotes\n"},
        {"md without segments", sample_meeting({}, "Plain  transcript\n", ""), "md",
         "# Meeting\n\n## Transcript\n\nPlain  transcript\n\n\n## Notes\n\n\n"},
        {"other format is Markdown", sample_meeting({}, "T", "N"), "TXT", "# Meeting\n\n## Transcript\n\nT\n\n## Notes\n\nN\n"},
        {"empty format is Markdown", sample_meeting({}, "T", "N"), "", "# Meeting\n\n## Transcript\n\nT\n\n## Notes\n\nN\n"},
        {"minutes do not wrap", sample_meeting({{3600000, 0, "a", ""}, {3725000, 0, "b", ""}}), "txt",
         "Meeting\n\n[60:00] a\n[62:05] b\n\n\n"},
        {"text trimmed, other speaker kept", sample_meeting({{59999, 0, " \t x \n", "1"}}), "txt",
         "Meeting\n\n[00:59] [1] x\n\n\n"},
        {"empty text keeps its line", sample_meeting({{0, 0, "  ", ""}, {1000, 0, "", "system"}}), "txt",
         "Meeting\n\n[00:00] \n[00:01] [call] \n\n\n"},
        {"segments win over the transcript", sample_meeting({{0, 0, "seg", ""}}, "ignored"), "md",
         "# Meeting\n\n## Transcript\n\n[00:00] seg\n\n## Notes\n\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_meeting_text(c.meeting, c.format), c.want);
    }
}

TEST(FullTextQuery, BuilderTable) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Each word split on any whitespace, ideographic and no-break spaces included, becomes a
    // quoted phrase with its double quotes removed. This way AND, column prefixes, * and ^ are
    // searched as plain text, and a lone quote gives the empty phrase.
    const Case cases[] = {
        {"budget", R"("budget")"},
        {"budget \"Q3\" review", R"("budget" "Q3" "review")"},
        {"a\t\n  b", R"("a" "b")"},
        {"a\u3000b\u00a0c", R"("a" "b" "c")"},
        {"\"", R"("")"},
        {"x\"y", R"("xy")"},
        {"AND OR NOT", R"("AND" "OR" "NOT")"},
        {"col:x* ^y", R"("col:x*" "^y")"},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_match_query(c.in), c.want) << c.in;
}

TEST(MeetingIds, OnlyTheUuidFormNamesAFile) {
    for (int i = 0; i < 20; ++i) {
        std::string id = new_meeting_id();
        EXPECT_TRUE(is_meeting_id(id)) << id;
        // Version 4 UUID form: the character at index 14 is 4 and the one at index 19 is 8, 9, a
        // or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        // The id must already be lower case, so lower-casing a copy changes nothing.
        EXPECT_EQ(id, [&] { std::string lower = id; for (auto& c : lower) c = std::tolower(c); return lower; }());
    }
    // Wrong length, a trailing or inner slash, a wrong separator and a path climb are all refused,
    // and transcript_path refuses the same ids.
    for (const char* bad : {"", "../../etc/passwd", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e/",
                            "0f8fad5b/d9cb-469f-a165-70867728950e", "0f8fad5bxd9cb-469f-a165-70867728950e",
                            "../8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_FALSE(is_meeting_id(bad)) << bad;
        EXPECT_FALSE(transcript_path("/data", bad)) << bad;
    }
    // A valid id maps to transcripts/<id>.md under the data folder.
    EXPECT_EQ(*transcript_path("/data", kIdA), std::filesystem::path("/data/transcripts") / (std::string(kIdA) + ".md"));
}

TEST(OpenLibrary, FailuresNameTheirStep) {
    TempDir dir;
    auto no_folder = open_library(dir.path() / "missing");
    ASSERT_FALSE(no_folder);
    // Only the prefix is fixed; the underlying error follows it.
    EXPECT_TRUE(no_folder.error().starts_with("Couldn't open the meeting library: ")) << no_folder.error();

    // 4096 bytes of x under the library's file name open without error but fail at preparation,
    // with SQLite's own message after the prefix.
    test::write_file(dir.path() / "meetings.db", std::string(4096, 'x'));
    auto not_a_database = open_library(dir.path());
    ASSERT_FALSE(not_a_database);
    EXPECT_EQ(not_a_database.error(), "Couldn't prepare the meeting library: file is not a database");
}

TEST(OpenLibrary, SchemaIndexAndTriggersInWalMode) {
    TempDir dir;
    ASSERT_TRUE(open_library(dir.path()));
    const auto db = dir.path() / "meetings.db";
    // run_sqlite returns each result row followed by a newline.
    EXPECT_EQ(test::run_sqlite(db, "PRAGMA journal_mode"), "wal\n");
    // Names starting meetings_fts_ belong to the index's own tables and are filtered out. What
    // must remain are the table, the index and the three triggers meetings_ad, meetings_ai and
    // meetings_au.
    EXPECT_EQ(test::run_sqlite(db, "SELECT name FROM sqlite_master WHERE type IN ('table','trigger') AND name LIKE 'meetings%' "
                                   "AND name NOT LIKE 'meetings_fts_%' ORDER BY name"),
              "meetings\nmeetings_ad\nmeetings_ai\nmeetings_au\nmeetings_fts\n");
    // Opening again keeps everything.
    ASSERT_TRUE(open_library(dir.path()));
}

// Adds helpers on top of CoreFixture, whose data_dir, state, shell and library_guard the tests
// below use.
class LibraryTest : public CoreFixture {
protected:
    // The library file that CoreFixture's data folder holds.
    std::filesystem::path db_file() const { return data_dir / "meetings.db"; }

    // Inserts a row through the sqlite command line instead of insert_meeting, so a test can
    // choose created_ms, transcript, notes and wav path. Duration is 1 and status is recorded; the
    // new id is returned.
    std::string seed(int64_t created_ms, const std::string& transcript, const std::string& notes = "",
                     const std::string& wav = "/nowhere.wav") {
        std::string id = new_meeting_id();
        test::run_sqlite(db_file(), "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, summary_md, status) "
                                    "VALUES (" + test::sql_text(id) + ", " + std::to_string(created_ms) + ", " +
                                        test::sql_text(wav) + ", 1, " + test::sql_text(transcript) + ", " +
                                        test::sql_text(notes) + ", 'recorded')");
        return id;
    }

    // Keeps only the ids, in the order list_meetings returned them; a failed listing fails the
    // test and yields no ids.
    std::vector<std::string> listed(const std::optional<std::string>& query) {
        auto meetings = list_meetings(*state, query);
        EXPECT_TRUE(meetings) << meetings.error();
        std::vector<std::string> ids;
        if (meetings) {
            for (const auto& m : *meetings) ids.push_back(m.id);
        }
        return ids;
    }
};

TEST_F(LibraryTest, InsertReadAndEveryUpdate) {
    // The language "es" that the insert below is expected to take comes from these saved settings.
    ASSERT_TRUE(save_settings(data_dir, Settings{"en", "es", "small", "m", std::nullopt, true}));
    auto inserted = insert_meeting(*state, "/rec/a.wav", 1234);
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_TRUE(is_meeting_id(inserted->id));
    EXPECT_EQ(inserted->language, "es");
    EXPECT_EQ(inserted->status, "recorded");
    // created_ms is a current time in milliseconds, so it lies above this bound.
    EXPECT_GT(inserted->created_ms, 1'700'000'000'000);
    auto guard = library_guard();
    EXPECT_EQ(*read_meeting(*guard, inserted->id), *inserted);
    // A new row holds "[]" for segments and an empty error, which sqlite prints as "[]|".
    EXPECT_EQ(test::run_sqlite(db_file(), "SELECT segments_json, error FROM meetings"), "[]|\n");

    ASSERT_TRUE(set_meeting_status(*guard, inserted->id, "error", "It broke."));
    ASSERT_TRUE(update_meeting_language(*guard, inserted->id, "de"));
    Meeting failed = *read_meeting(*guard, inserted->id);
    EXPECT_EQ(failed.status, "error");
    EXPECT_EQ(failed.error, "It broke.");
    EXPECT_EQ(failed.language, "de");

    const std::vector<Segment> segments = {{0, 900, "Hola", "mic"}};
    // Saving results also clears the error set earlier, as the check of saved.error shows.
    ASSERT_TRUE(save_meeting_results(*guard, inserted->id, "Hola", segments, "Notes", "ready"));
    Meeting saved = *read_meeting(*guard, inserted->id);
    EXPECT_EQ(saved.transcript, "Hola");
    EXPECT_EQ(saved.segments, segments);
    EXPECT_EQ(saved.summary_md, "Notes");
    EXPECT_EQ(saved.status, "ready");
    EXPECT_EQ(saved.error, "");

    // Updates that match no row are no failure; reads of a missing meeting say so.
    const std::string absent = new_meeting_id();
    EXPECT_TRUE(set_meeting_status(*guard, absent, "ready", ""));
    EXPECT_TRUE(delete_meeting_row(*guard, absent));
    EXPECT_EQ(read_meeting(*guard, absent).error(), kMeetingGone);
    // A malformed id also reads as gone, not as a separate error.
    EXPECT_EQ(read_meeting(*guard, "not-an-id").error(), kMeetingGone);
}

// A duration the signed column cannot hold would have come back negative: a row nobody could read.
TEST_F(LibraryTest, ADurationTheLibraryCannotHoldIsNeverStored) {
    struct Case {
        uint64_t duration_ms;
        bool stored;
    };
    // The largest signed 64-bit value round-trips. One more than that, and the largest unsigned
    // value, are refused before any row is written, which is why exactly one row remains.
    const Case cases[] = {
        {9223372036854775807ull, true},
        {9223372036854775808ull, false},
        {18446744073709551615ull, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration_ms);
        auto inserted = insert_meeting(*state, "/rec/long.wav", c.duration_ms);
        ASSERT_EQ(inserted.has_value(), c.stored);
        if (!c.stored) {
            EXPECT_EQ(inserted.error(), "Couldn't save the meeting: the duration of " + std::to_string(c.duration_ms) +
                                            " ms is more than the library can store");
            continue;
        }
        auto guard = library_guard();
        EXPECT_EQ(read_meeting(*guard, inserted->id)->duration_ms, c.duration_ms);
    }
    EXPECT_EQ(test::run_sqlite(db_file(), "SELECT count(*) FROM meetings"), "1\n");
    EXPECT_EQ(list_meetings(*state, std::nullopt)->size(), 1u);
}

TEST_F(LibraryTest, ListingIsNewestFirstWithTiesByInsertion) {
    EXPECT_TRUE(listed(std::nullopt).empty());
    const auto old_one = seed(1000, "alpha");
    const auto tie_first = seed(2000, "alpha");
    const auto tie_second = seed(2000, "alpha");
    const auto newest = seed(3000, "alpha");
    // Of the two rows with created_ms 2000, the one inserted later comes first.
    const std::vector<std::string> want = {newest, tie_second, tie_first, old_one};
    EXPECT_EQ(listed(std::nullopt), want);
    // A query of nothing but whitespace, the ideographic space included, lists everything; search
    // also ignores case.
    EXPECT_EQ(listed(" \t\u3000"), want);
    EXPECT_EQ(listed("ALPHA"), want);
}

TEST_F(LibraryTest, SearchTable) {
    const auto budget = seed(1000, "The Budget review for Q3", "");
    const auto cafe = seed(2000, "Réunion au café", "Next steps: hire");
    const auto quotes = seed(3000, "He said \"hello\" twice", "");
    struct Case {
        const char* query;
        std::vector<std::string> want;
    };
    // Every word must match, in any order and any case, with accents folded, so cafe finds café.
    // Matches are whole words, so budg finds nothing, and notes are searched along with the
    // transcript. Quotes are stripped from words, a lone quote finds nothing, and AND and * are
    // searched as words that match no row rather than failing.
    const Case cases[] = {
        {"budget", {budget}},
        {"review BUDGET", {budget}},
        {"budget \"Q3\" review", {budget}},
        {"budget missing", {}},
        {"budg", {}},
        {"cafe", {cafe}},
        {"CAFÉ reunion", {cafe}},
        {"hire", {cafe}},
        {"steps cafe", {cafe}},
        {"\"hello", {quotes}},
        {"\"", {}},
        {"hello\"", {quotes}},
        {"AND", {}},
        {"*", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.query), c.want) << c.query;
}

TEST_F(LibraryTest, WithoutTheIndexSearchesByLikeWithWildcardsTakenLiterally) {
    const auto percent = seed(1000, "Growth of 50% this year");
    const auto plain = seed(2000, "Growth of 500 units", "UNDER_score");
    // State is dropped first so the library is closed while the sqlite command line changes its
    // schema.
    state.reset();
    test::run_sqlite(db_file(), "DROP TRIGGER meetings_ai; DROP TRIGGER meetings_ad; DROP TRIGGER meetings_au; "
                                "DROP TABLE meetings_fts;");
    // A library whose index cannot be made (here: a plain table in its name's place).
    test::run_sqlite(db_file(), "CREATE TABLE meetings_fts (x)");
    // Reopened with a plain table where the index would go, so the index cannot be made and
    // listings fall back to LIKE.
    auto made = setup_app(*shell);
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
    // % and _ match only themselves, so "50%" misses "500" and "growth_of" misses "growth of".
    // Each word may match anywhere in transcript or notes, in any case, and a lone backslash
    // matches neither row.
    EXPECT_EQ(listed("50%"), std::vector<std::string>{percent});
    EXPECT_EQ(listed("growth OF"), (std::vector<std::string>{plain, percent}));
    EXPECT_EQ(listed("under_"), std::vector<std::string>{plain});
    EXPECT_EQ(listed("under_s"), std::vector<std::string>{plain});
    EXPECT_EQ(listed("growth_of"), std::vector<std::string>{});
    EXPECT_EQ(listed("\\"), std::vector<std::string>{});
}

TEST_F(LibraryTest, IndexMadeOnAnExistingLibraryFindsEarlierMeetings) {
    // Deletes the library together with its WAL and shared-memory files, then builds a bare
    // meetings table with no index or triggers, so setup_app meets a populated table that lacks
    // them.
    state.reset();
    std::filesystem::remove(db_file());
    std::filesystem::remove(data_dir / "meetings.db-wal");
    std::filesystem::remove(data_dir / "meetings.db-shm");
    test::run_sqlite(db_file(), "CREATE TABLE meetings (id TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, wav_path TEXT NOT NULL, "
                                "duration_ms INTEGER NOT NULL, transcript TEXT NOT NULL DEFAULT '', segments_json TEXT NOT NULL "
                                "DEFAULT '[]', summary_md TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'en', status "
                                "TEXT NOT NULL, error TEXT NOT NULL DEFAULT '')");
    const auto earlier = seed(1000, "before the index existed");
    auto made = setup_app(*shell);
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
    // The row seeded before setup_app is found, so building the index takes in existing rows; the
    // later row shows new inserts are indexed too.
    EXPECT_EQ(listed("index"), std::vector<std::string>{earlier});
    const auto later = seed(2000, "after the index");
    EXPECT_EQ(listed("index"), (std::vector<std::string>{later, earlier}));
}

TEST_F(LibraryTest, UnreadableRowIsSkippedWithOneLine) {
    const auto good = seed(1000, "fine");
    const auto bad = seed(2000, "fine");
    // SQLite keeps 1.5 as a real number in the integer column, giving a row the reader must
    // refuse.
    test::run_sqlite(db_file(), "UPDATE meetings SET created_ms = 1.5 WHERE id = " + test::sql_text(bad));
    ::testing::internal::CaptureStderr();
    auto ids = listed(std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, std::vector<std::string>{good});
    // The listing goes on past the bad row and writes one stderr line naming the column, its index
    // and the type it found.
    EXPECT_EQ(err, "Skipping a meeting the library couldn't read: the column created_ms (index 1) holds a real number "
                   "where an integer belongs\n");
    auto guard = library_guard();
    auto read = read_meeting(*guard, bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the column created_ms (index 1) holds a real number where an integer belongs");
}

TEST_F(LibraryTest, UnreadableColumnsOfEveryKind) {
    struct Case {
        const char* set;
        const char* error;
    };
    // Column indexes follow the read order: wav_path 2, duration_ms 3, segments_json 5. A negative
    // duration is an out-of-range error, not a type error. Each case breaks a freshly seeded row.
    const Case cases[] = {
        {"wav_path = x'41'", "the column wav_path (index 2) holds a blob where a text belongs"},
        {"duration_ms = -1", "the column duration_ms (index 3) holds -1, out of range for a duration"},
        {"duration_ms = 'five'", "the column duration_ms (index 3) holds a text where an integer belongs"},
        {"segments_json = x'00'", "the column segments_json (index 5) holds a blob where a text belongs"},
    };
    for (const auto& c : cases) {
        const auto id = seed(1000, "x");
        test::run_sqlite(db_file(), std::string("UPDATE meetings SET ") + c.set + " WHERE id = " + test::sql_text(id));
        auto guard = library_guard();
        auto read = read_meeting(*guard, id);
        ASSERT_FALSE(read) << c.set;
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST_F(LibraryTest, AnswerFormMatchesTheMeetingRecords) {
    seed(1000, "plain");
    const auto with_segments = seed(2000, "with segments", "notes");
    const auto broken_segments = seed(3000, "broken segments");
    // One row's segments mix the array and object forms; the next update makes another row's
    // segments unreadable.
    test::run_sqlite(db_file(), "UPDATE meetings SET segments_json = '[[0,1,\"a\",\"mic\"],{\"startMs\":5,\"endMs\":6,\"text\":\"b\"}]' "
                                "WHERE id = " + test::sql_text(with_segments));
    test::run_sqlite(db_file(), "UPDATE meetings SET segments_json = '[[0,1]]' WHERE id = " + test::sql_text(broken_segments));
    // An empty query lists all rows, and the other two queries give a match and no match. The text
    // answer must equal dumping write_meeting_json of every record.
    for (const char* query : {"", "segments", "nothing-matches"}) {
        auto guard = library_guard();
        auto records = query_meetings(*guard, query);
        auto answer = query_meetings_text(*guard, query);
        ASSERT_TRUE(records && answer);
        nlohmann::ordered_json want = nlohmann::ordered_json::array();
        for (const auto& meeting : *records) want.push_back(write_meeting_json(meeting));
        EXPECT_EQ(*answer, want.dump()) << query;
    }
}

TEST_F(LibraryTest, LongListingsKeepTheirOrderAndSkipUnreadableRows) {
    // Enough text for the listing to go out in several pieces.
    test::run_sqlite(db_file(),
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                     "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, status) "
                     "SELECT printf('%08d-0000-4000-8000-000000000000', i), i % 7, '/w.wav', i, "
                     "printf('%.*c', 200000, 'x') || ' word' || i, "
                     "'[' || (SELECT group_concat(printf('[%d,%d,\"piece %d\",\"mic\"]', j, j + 1, j), ',') FROM "
                     "(WITH RECURSIVE m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < 500) SELECT j FROM m)) || ']', "
                     "'ready' FROM n");
    // A negative duration makes row 13 unreadable, so 59 of the 60 rows are listed.
    test::run_sqlite(db_file(), "UPDATE meetings SET duration_ms = -1 WHERE id = '00000013-0000-4000-8000-000000000000'");
    ::testing::internal::CaptureStderr();
    auto guard = library_guard();
    auto records = query_meetings(*guard, "");
    auto answer = query_meetings_text(*guard, "");
    std::vector<std::string> pieces;
    // Given this callback, query_meetings_text hands finished pieces to it and returns only what
    // is left.
    const ArrayPieces collect = [&](std::string&& piece) { pieces.push_back(std::move(piece)); };
    auto rest = query_meetings_text(*guard, "", &collect);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(records && answer && rest);
    ASSERT_EQ(records->size(), 59u);
    EXPECT_EQ(records->front().segments.size(), 500u);
    nlohmann::ordered_json want = nlohmann::ordered_json::array();
    for (const auto& meeting : *records) want.push_back(write_meeting_json(meeting));
    EXPECT_EQ(*answer, want.dump());
    // The pieces and what is left after them make the same list, each piece an array of its own.
    EXPECT_GT(pieces.size(), 1u);
    nlohmann::ordered_json joined = nlohmann::ordered_json::array();
    // The remainder is parsed like the pieces, and the joined arrays must equal the full answer in
    // the same order.
    pieces.push_back(*rest);
    for (const auto& piece : pieces) {
        for (auto& meeting : nlohmann::ordered_json::parse(piece)) joined.push_back(std::move(meeting));
    }
    EXPECT_EQ(joined.dump(), want.dump());
    // Three listings each skip the bad row once, giving three stderr lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);  // the same row, once for each listing
}

TEST_F(LibraryTest, UnreadableSegmentsReadAsNone) {
    const auto id = seed(1000, "x");
    // The update has no WHERE clause because only this row exists. A negative startMs makes its
    // segments unreadable, yet the meeting still reads.
    test::run_sqlite(db_file(), "UPDATE meetings SET segments_json = '[{\"startMs\":-1,\"endMs\":2,\"text\":\"a\"}]'");
    auto guard = library_guard();
    auto read = read_meeting(*guard, id);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->segments.empty());
    EXPECT_EQ(read->transcript, "x");
}

TEST_F(LibraryTest, ExportNamesTheFileByIdAndFormat) {
    const auto id = seed(1000, "Words");
    auto txt = export_meeting(*state, id, "txt");
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->filename, "pallorin-" + id + ".txt");
    // With no segments the transcript is rendered instead; the filename is built from the id and
    // the format's extension.
    EXPECT_EQ(txt->text, "Meeting\n\nWords\n\n\n");
    // An unknown format exports as Markdown with the .md extension.
    auto other = export_meeting(*state, id, "pdf");
    EXPECT_EQ(other->filename, "pallorin-" + id + ".md");
    EXPECT_EQ(export_meeting(*state, new_meeting_id(), "md").error(), kMeetingGone);
}

TEST_F(LibraryTest, BrokenLibraryLockAnswersItsText) {
    // The guard is released by an exception thrown while it is held. After that, every library
    // call below is expected to answer "Library lock failed.".
    try {
        auto guard = state->db.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(list_meetings(*state, std::nullopt).error(), "Library lock failed.");
    EXPECT_EQ(insert_meeting(*state, "/a.wav", 1).error(), "Library lock failed.");
    EXPECT_EQ(export_meeting(*state, kIdA, "md").error(), "Library lock failed.");
}

TEST_F(LibraryTest, TranscriptFileHoldsTheMarkdown) {
    Meeting meeting = sample_meeting({{0, 1, "Hello", "mic"}}, "", "Notes");
    // The file is the md rendering stored at transcripts/<id>.md; the second write replaces it.
    ASSERT_TRUE(write_transcript_file(data_dir, meeting));
    const auto file = data_dir / "transcripts" / (std::string(kIdA) + ".md");
    EXPECT_EQ(test::read_file(file), render_meeting_text(meeting, "md"));
    meeting.summary_md = "";
    ASSERT_TRUE(write_transcript_file(data_dir, meeting));
    EXPECT_EQ(test::read_file(file), render_meeting_text(meeting, "md"));

    // With the folder gone the write fails with the system error text rather than recreating the
    // folder.
    std::filesystem::remove_all(data_dir / "transcripts");
    auto failed = write_transcript_file(data_dir, meeting);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// The names in the folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // directory_iterator gives no set order, so the names are sorted for comparison.
    std::ranges::sort(names);
    return names;
}

// A rewrite that never finishes, in a child process whose file-size limit falls inside the new
// text: the limit's signal ends the writer mid-write, as the program's end or a kill would, or,
// with that signal ignored, the write fails. Either way the transcript keeps its old text whole;
// a failed write leaves nothing behind, and what a cut-off one left goes at the next start.
TEST(TranscriptFile, RewriteThatDoesNotFinishKeepsTheOldText) {
    // 64 KiB limit; the new segment text is four times that, so the rewrite must cross it.
    constexpr rlim_t kLimit = 64 * 1024;
    struct Case {
        const char* name;
        bool ignore_limit_signal;
        std::function<bool(int)> ended;
        const char* says;
        bool leaves_temporary;
    };
    // With SIGXFSZ at its default the child dies by that signal and leaves its temporary file
    // behind. With the signal ignored, the write returns "File too large", the child exits 1, and
    // nothing is left behind.
    const Case cases[] = {
        {"cut off", false, ::testing::KilledBySignal(SIGXFSZ), "", true},
        {"write fails", true, ::testing::ExitedWithCode(1), "File too large", false},
    };
    const Meeting old_text = sample_meeting({{0, 1, "Hello", "mic"}}, "", "Notes");
    const Meeting new_text = sample_meeting({{0, 1, std::string(4 * kLimit, 'n'), "system"}}, "", "More notes");
    const std::string file_name = std::string(kIdA) + ".md";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const auto transcripts = home.path() / "transcripts";
        std::filesystem::create_directories(transcripts);
        // The old text is written in the parent, before EXPECT_EXIT forks, so it is on disk when
        // the child starts.
        ASSERT_TRUE(write_transcript_file(home.path(), old_text));

        // Runs only in the EXPECT_EXIT child, so the signal setting and the lowered soft limit
        // never reach the test process; _Exit skips the child's destructors and exit handlers.
        auto rewrite = [&] {
            if (c.ignore_limit_signal) ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = kLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            auto written = write_transcript_file(home.path(), new_text);
            std::fputs(written ? "written" : written.error().c_str(), stderr);
            std::_Exit(written ? 0 : 1);
        };
        // c.says is matched as a regular expression against the child's stderr, and the empty one
        // matches anything.
        EXPECT_EXIT(rewrite(), c.ended, c.says);

        const std::string kept = test::read_file(transcripts / file_name);
        // EXPECT_TRUE instead of EXPECT_EQ keeps texts of several hundred kilobytes out of the
        // failure message.
        EXPECT_TRUE(kept == render_meeting_text(old_text, "md")) << "the file holds " << kept.size() << " other bytes";
        EXPECT_EQ(names_in(transcripts).size(), c.leaves_temporary ? 2u : 1u);
        // After the cleanup only the transcript itself remains, in both cases.
        remove_unfinished_writes(home.path());
        EXPECT_EQ(names_in(transcripts), std::vector<std::string>{file_name});
        // And the next rewrite goes through.
        ASSERT_TRUE(write_transcript_file(home.path(), new_text));
        EXPECT_TRUE(test::read_file(transcripts / file_name) == render_meeting_text(new_text, "md"));
    }
}

TEST(RemoveFileInside, OnlyRegularFilesInsideTheRoot) {
    TempDir dir;
    const auto root = dir.path() / "data";
    const auto outside = dir.path() / "outside.wav";
    const auto sibling = dir.path() / "data2";
    std::filesystem::create_directories(root / "recordings" / "folder.wav");
    std::filesystem::create_directories(sibling);
    test::write_file(root / "recordings" / "in.wav", "x");
    test::write_file(outside, "x");
    test::write_file(sibling / "s.wav", "x");
    std::filesystem::create_symlink(outside, root / "recordings" / "link.wav");
    std::filesystem::create_symlink(root / "recordings" / "in.wav", dir.path() / "link-in.wav");

    struct Case {
        std::filesystem::path path;
        std::filesystem::path check;
        bool removed;
    };
    // Refused: a link inside root pointing outside, a .. path climbing out, a sibling folder whose
    // name begins with root's name, a directory, root itself and a missing file. A link outside
    // root pointing at a file inside is followed, and its target goes. The check column names the
    // path that must still exist, or for the last case must be gone.
    const Case cases[] = {
        {root / "recordings" / "link.wav", outside, false},
        {root / "recordings" / ".." / ".." / "outside.wav", outside, false},
        {sibling / "s.wav", sibling / "s.wav", false},
        {root / "recordings" / "folder.wav", root / "recordings" / "folder.wav", false},
        {root, root, false},
        {root / "missing.wav", outside, false},
        {dir.path() / "link-in.wav", root / "recordings" / "in.wav", true},
    };
    for (const auto& c : cases) {
        remove_file_inside(root, c.path);
        EXPECT_EQ(std::filesystem::exists(c.check), !c.removed) << c.path;
    }
    test::write_file(root / "recordings" / "in.wav", "x");
    // A root written with a trailing "." still counts as the same folder.
    remove_file_inside(root / "recordings" / ".", root / "recordings" / "in.wav");
    EXPECT_FALSE(std::filesystem::exists(root / "recordings" / "in.wav"));
    // A root that does not exist removes nothing.
    remove_file_inside(dir.path() / "no-root", outside);
    EXPECT_TRUE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace pallorin
