// A pile of unfinished meetings resumed together: their jobs take turns at whisper-cli and at the
// speaker program, never more runs of either at once than a quarter of the cores, whisper-cli
// for the jobs in the order they were started, while the others wait with their meetings
// "transcribing" and say nothing. A meeting deleted meanwhile ends its run or leaves the line. A
// held stand-in program (held_run.py) lets the test see every run that starts and decide when
// each may end.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job_fixture.hpp"
#include "test_support.hpp"

namespace pallorin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Held { Whisper, Speakers };
enum class Ending { OneByOne, ProgramExits };

struct Case {
    const char* name;
    Held held;
    Ending ending;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Which meeting the user deletes while the held program's turns are all taken.
enum class Deleted { Running, Waiting };

struct DeleteCase {
    const char* name;
    Held held;
    Deleted deleted;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

// What the program must keep to, worked out here from the cores this test (and so the harness
// it starts) may run on.
std::size_t expected_limit() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    return std::max(1, CPU_COUNT(&allowed) / 4);
}

// A held run as it reports itself: the WAV it was given, how many runs it found running when it
// began (itself included) and the companion it started in its process group.
struct HeldRun {
    std::string wav;
    std::size_t seen = 0;
    pid_t companion = 0;
};

class HeavyRuns : public ::testing::Test {
protected:
    void SetUp() override {
        limit = expected_limit();
        ASSERT_GT(limit, 0u);
        // Enough meetings that at least two rounds of them wait.
        meetings = std::max<std::size_t>(8, 3 * limit);
        data_dir = home.path() / "com.pallorin.app";
        held = home.path() / "held";
        std::filesystem::create_directories(held / "running");
        std::filesystem::create_directories(held / "release");
        std::filesystem::create_directories(temporary());
        place_stub_models(data_dir);
        source = home.path() / "meeting.wav";
        write_one_second_recording(source);
    }

    // No held run outlives the test, whatever it ended with.
    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator(held / "running")) {
            write_file(held / "release" / entry.path().stem(), "");
        }
    }

    std::vector<std::pair<std::string, std::string>> environment(Held which) const {
        const auto plan = home.path() / "plan.json";
        write_file(plan, json{{"*",
                               {{"held", which == Held::Whisper},
                                {"progress", {"progress =  50%"}},
                                {"json", json{{"transcription", {{{"offsets", {{"from", 0}, {"to", 900}}},
                                                                   {"text", " Hello there."}}}}}
                                             .dump()}}}}
                             .dump());
        return {{"STUB_WHISPER_PLAN", plan.string()},
                {"STUB_WHISPER_LOG", runs_log().string()},
                {"TMPDIR", temporary().string()},
                {"HELD_RUNS", held.string()},
                {"PALLORIN_MODELS_DIR", ""},
                {"PALLORIN_WHISPER_BIN", PALLORIN_STUB_WHISPER},
                {"PALLORIN_DIARIZE_BIN", which == Held::Speakers ? PALLORIN_HELD_RUN : "/bin/true"}};
    }

    std::filesystem::path runs_log() const { return home.path() / "whisper-runs.log"; }
    // The harness's temporary folder, where each run's private folders are made.
    std::filesystem::path temporary() const { return home.path() / "tmp"; }

    // The WAV names in the whisper runs' log, one for each run started.
    std::vector<std::string> whisper_wavs() const {
        std::istringstream log(read_file(runs_log()));
        std::vector<std::string> wavs;
        for (std::string line; std::getline(log, line);) wavs.push_back(json::parse(line)["wav"]);
        return wavs;
    }

    // The WAV names of the held runs that began, in order.
    std::vector<std::string> held_starts() const {
        std::istringstream log(read_file(held / "started"));
        std::vector<std::string> wavs;
        for (std::string line; std::getline(log, line);) wavs.push_back(line);
        return wavs;
    }

    std::size_t whisper_runs() const { return whisper_wavs().size(); }

    // The runs holding now, by process id.
    std::map<pid_t, HeldRun> held_runs() const {
        std::map<pid_t, HeldRun> runs;
        for (const auto& entry : std::filesystem::directory_iterator(held / "running")) {
            const std::string name = entry.path().filename();
            if (name.find('.') != std::string::npos) continue;
            std::istringstream text(read_file(entry.path()));
            HeldRun run;
            if (text >> run.wav >> run.seen >> run.companion) runs[std::stoi(name)] = run;
        }
        return runs;
    }

    // Meetings imported by one harness and left "transcribing" behind it, as by a program that
    // ended during their work; answers their ids.
    std::vector<std::string> leave_unfinished_meetings(Held which) {
        Harness before(home.path(), environment(which));
        json settings = {{"locale", "en"},     {"transcriptLanguage", "auto"}, {"whisperModel", "small"},
                         {"llmModel", "fake"}, {"summaries", false},           {"diarize", true}};
        EXPECT_EQ(before.call("set_settings", {{"settings", settings}})["ok"], true);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < meetings; ++i) {
            auto imported = before.call("import_audio", {{"path", source.string()}});
            EXPECT_EQ(imported["ok"], true) << imported.dump();
            ids.push_back(imported["value"]["id"]);
            wav_of[ids.back()] = std::filesystem::path(std::string(imported["value"]["wavPath"])).filename();
        }
        EXPECT_EQ(before.finish(), 0);
        run_sqlite(data_dir / "meetings.db", "UPDATE meetings SET status = 'transcribing';");
        return ids;
    }

    std::string status_of(Harness& harness, const std::string& id) {
        auto meeting = harness.call("get_meeting", {{"meetingId", id}})["value"];
        return std::string(meeting["status"]) + "|" + std::string(meeting["error"]);
    }

    std::size_t limit = 0;
    std::size_t meetings = 0;
    TempDir home;
    std::filesystem::path data_dir, held, source;
    std::map<std::string, std::string> wav_of;  // meeting id -> its recording's file name
};

class HeavyTurnsTest : public HeavyRuns, public ::testing::WithParamInterface<Case> {};

TEST_P(HeavyTurnsTest, UnfinishedMeetingsTakeTurnsInTheOrderTheyWereStarted) {
    const Case& c = GetParam();
    auto ids = leave_unfinished_meetings(c.held);
    // Started in another order than they were stored in, as the page may start them.
    std::reverse(ids.begin(), ids.end());
    std::vector<std::string> order;
    for (const auto& id : ids) order.push_back(wav_of[id]);

    Harness harness(home.path(), environment(c.held));
    for (const auto& id : ids) {
        auto started = harness.call("start_processing", {{"meetingId", id}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        ASSERT_EQ(started["value"]["status"], "transcribing");
    }

    std::map<pid_t, HeldRun> running;
    ASSERT_TRUE(eventually([&] { return (running = held_runs()).size() >= limit; }, 60s)) << "too few runs started";
    ASSERT_EQ(running.size(), limit);
    std::vector<std::string> first_round;
    for (const auto& [pid, run] : running) {
        EXPECT_LE(run.seen, limit);
        first_round.push_back(run.wav);
    }
    if (c.held == Held::Whisper) {
        std::vector<std::string> first_started(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit));
        std::sort(first_round.begin(), first_round.end());
        std::sort(first_started.begin(), first_started.end());
        EXPECT_EQ(first_round, first_started);
    }
    // Those still in line read "transcribing", and the jobs have said nothing since they started.
    for (const auto& id : ids) EXPECT_EQ(status_of(harness, id), "transcribing|") << id;
    if (c.held == Held::Whisper) {
        for (const auto& event : harness.events) EXPECT_EQ(event["event"], "meeting-updated") << event.dump();
    }

    if (c.ending == Ending::ProgramExits) {
        EXPECT_EQ(harness.finish(), 0);
        // No job in line started its program as the others were stopped, and none stored a failure:
        // every meeting is left to be resumed at the next start.
        if (c.held == Held::Whisper) EXPECT_EQ(whisper_runs(), limit);
        std::string unfinished;
        for (std::size_t i = 0; i < meetings; ++i) unfinished += "transcribing|\n";
        EXPECT_EQ(run_sqlite(data_dir / "meetings.db", "SELECT status, error FROM meetings;"), unfinished);
        return;
    }

    // Each run let go frees one turn, which goes to the next job in line and to no other.
    std::size_t next = limit;
    while (!running.empty()) {
        const pid_t released = running.begin()->first;
        write_file(held / "release" / std::to_string(released), "");
        const std::size_t want = running.size() - 1 + (next < meetings ? 1 : 0);
        std::map<pid_t, HeldRun> now;
        ASSERT_TRUE(eventually([&] { return !(now = held_runs()).contains(released) && now.size() == want; }, 60s))
            << "after " << released << " was let go, " << held_runs().size() << " run(s) hold";
        std::vector<HeldRun> newcomers;
        for (const auto& [pid, run] : now) {
            EXPECT_LE(run.seen, limit) << run.wav;
            if (!running.contains(pid)) newcomers.push_back(run);
        }
        if (next < meetings) {
            ASSERT_EQ(newcomers.size(), 1u);
            if (c.held == Held::Whisper) EXPECT_EQ(newcomers.front().wav, order[next]) << "turn " << next;
            ++next;
        }
        running = std::move(now);
    }

    for (const auto& id : ids) {
        EXPECT_TRUE(eventually([&] { return status_of(harness, id) == "transcribed|"; }, 60s)) << id;
    }
    EXPECT_EQ(whisper_runs(), meetings);
    EXPECT_EQ(harness.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, HeavyTurnsTest,
                         ::testing::Values(Case{"WhisperOneByOne", Held::Whisper, Ending::OneByOne},
                                           Case{"WhisperWhileTheProgramExits", Held::Whisper, Ending::ProgramExits},
                                           Case{"SpeakersOneByOne", Held::Speakers, Ending::OneByOne}),
                         [](const auto& info) { return std::string(info.param.name); });

class DeletedMeetingTest : public HeavyRuns, public ::testing::WithParamInterface<DeleteCase> {
protected:
    // Lets every held run go until each of the meetings reads "transcribed".
    bool let_all_finish(Harness& harness, const std::vector<std::string>& ids) {
        return eventually(
            [&] {
                for (const auto& [pid, run] : held_runs()) write_file(held / "release" / std::to_string(pid), "");
                return std::ranges::all_of(ids, [&](const auto& id) { return status_of(harness, id) == "transcribed|"; });
            },
            120s);
    }

    // The first event from the given one on that names the meeting; empty when none does.
    std::string mentioned_since(const Harness& harness, std::size_t first, const std::string& id) const {
        for (auto event = harness.events.begin() + static_cast<std::ptrdiff_t>(first); event != harness.events.end();
             ++event) {
            const auto& payload = (*event)["payload"];
            if (!payload.is_object()) continue;
            if (payload.value("id", "") == id || payload.value("meetingId", "") == id) return event->dump();
        }
        return "";
    }
};

// A meeting deleted while its held program runs, or while its job waits for a turn at it: the run
// ends with everything it started, the turn goes to the next job in line, and the meeting stays
// deleted, with nothing stored, written, sent or logged for it afterwards.
TEST_P(DeletedMeetingTest, EndsItsRunAndGivesUpItsTurn) {
    const DeleteCase& c = GetParam();
    const auto ids = leave_unfinished_meetings(c.held);
    std::map<std::string, std::string> id_of;  // recording's file name -> meeting id
    for (const auto& id : ids) id_of[wav_of[id]] = id;

    Harness harness(home.path(), environment(c.held));
    for (const auto& id : ids) {
        auto started = harness.call("start_processing", {{"meetingId", id}});
        ASSERT_EQ(started["ok"], true) << started.dump();
    }
    std::map<pid_t, HeldRun> running;
    ASSERT_TRUE(eventually([&] { return (running = held_runs()).size() >= limit; }, 60s)) << "too few runs started";
    ASSERT_EQ(running.size(), limit);
    // With the speaker program held, every job has had its whisper-cli run before it joins that line.
    if (c.held == Held::Speakers) {
        ASSERT_TRUE(eventually([&] { return whisper_runs() == meetings; }, 60s));
    }

    auto holds_a_turn = [&](const std::string& id) {
        return std::ranges::any_of(running, [&](const auto& entry) { return entry.second.wav == wav_of[id]; });
    };
    // Jobs started in this order: the first without a turn is the first in line.
    std::vector<std::string> in_line;
    std::ranges::copy_if(ids, std::back_inserter(in_line), [&](const auto& id) { return !holds_a_turn(id); });
    ASSERT_GE(in_line.size(), 2u);

    const pid_t first_run = running.begin()->first;
    const HeldRun first = running.begin()->second;
    const std::string deleted = c.deleted == Deleted::Running ? id_of[first.wav] : in_line.front();
    std::erase(in_line, deleted);

    auto answer = harness.call("delete_meeting", {{"meetingId", deleted}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"], nullptr);
    // What the harness writes after the answer was sent after the deletion.
    const std::size_t events_after_delete = harness.events.size();

    if (c.deleted == Deleted::Running) {
        EXPECT_TRUE(eventually([&] { return !runs(first_run) && !runs(first.companion); }))
            << "the deleted meeting's run or its companion still runs";
        // A killed run leaves its file behind.
        std::filesystem::remove(held / "running" / std::to_string(first_run));
    } else {
        write_file(held / "release" / std::to_string(first_run), "");
    }
    // Either way one turn came free, and it went to the next job in line.
    std::map<pid_t, HeldRun> now;
    ASSERT_TRUE(eventually([&] { return !(now = held_runs()).contains(first_run) && now.size() == limit; }, 60s))
        << held_runs().size() << " run(s) hold";
    std::vector<std::string> newcomers;
    for (const auto& [pid, run] : now) {
        if (!running.contains(pid)) newcomers.push_back(run.wav);
    }
    ASSERT_EQ(newcomers.size(), 1u);
    EXPECT_NE(newcomers.front(), wav_of[deleted]);
    // The speaker program's line forms as jobs finish whisper-cli, in no order the test knows.
    if (c.held == Held::Whisper) {
        EXPECT_EQ(newcomers.front(), wav_of[in_line.front()]);
    }

    std::vector<std::string> others;
    std::ranges::copy_if(ids, std::back_inserter(others), [&](const auto& id) { return id != deleted; });
    EXPECT_TRUE(let_all_finish(harness, others));

    auto gone = harness.call("get_meeting", {{"meetingId", deleted}});
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["error"], "That meeting is no longer on this PC.");
    EXPECT_EQ(run_sqlite(data_dir / "meetings.db", "SELECT count(*) FROM meetings WHERE id = " + sql_text(deleted) + ";"),
              "0\n");
    EXPECT_FALSE(std::filesystem::exists(data_dir / "transcripts" / (deleted + ".md")));
    EXPECT_EQ(read_file(data_dir / "logs" / "pallorin.log").find("Processing failed for " + deleted), std::string::npos);
    EXPECT_EQ(mentioned_since(harness, events_after_delete, deleted), "");
    // The held program started for the deleted meeting only when its turn had come before.
    const auto deleted_runs = std::ranges::count(held_starts(), wav_of[deleted]);
    EXPECT_EQ(deleted_runs, c.deleted == Deleted::Running ? 1 : 0);
    const auto deleted_whisper_runs = std::ranges::count(whisper_wavs(), wav_of[deleted]);
    EXPECT_EQ(deleted_whisper_runs, c.held == Held::Whisper ? deleted_runs : 1);
    EXPECT_EQ(harness.finish(), 0);
    // Every run's private folders went with it.
    EXPECT_TRUE(std::filesystem::is_empty(temporary()));
}

INSTANTIATE_TEST_SUITE_P(Programs, DeletedMeetingTest,
                         ::testing::Values(DeleteCase{"RunningWhisper", Held::Whisper, Deleted::Running},
                                           DeleteCase{"WaitingWhisper", Held::Whisper, Deleted::Waiting},
                                           DeleteCase{"RunningSpeakers", Held::Speakers, Deleted::Running},
                                           DeleteCase{"WaitingSpeakers", Held::Speakers, Deleted::Waiting}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin::test
