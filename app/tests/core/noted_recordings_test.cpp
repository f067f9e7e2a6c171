// The notes of unfinished recordings: each recording keeps its own until its meeting is stored,
// a recorder of a killed program is ended before its file is touched, the mend writes only a
// recording of this program's, and what is stored is true to its file. Real harness, real
// recorder, real signals; the library is refused writes through a trigger, as a full disk would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lost_recording_fixture.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Harness;
using test::kRealRecorder;
using test::LostRecordingTest;
using test::runs;
using test::start_recording;
using test::TempDir;
using test::unfinished_header;

constexpr const char* kRefuseInserts =
    "CREATE TRIGGER refuse_inserts BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
    "END;";
constexpr const char* kAllowInserts = "DROP TRIGGER refuse_inserts;";
constexpr const char* kStoppedUnexpectedly = "The recorder stopped unexpectedly.";

// A 16 kHz mono recording of `frames` frames whose header sizes were never filled in, with
// `extra` bytes of a partial frame after them.
std::string unfinished_recording(std::size_t frames, std::size_t extra = 0) {
    return unfinished_header() + std::string(frames * 2 + extra, '\x11');
}

// A process that is not running any more: a child that has been reaped.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class NotedRecordingsTest : public LostRecordingTest {
public:
    fs::path recordings() const { return data_dir() / "recordings"; }

    // A data folder with its library made and nothing in it.
    void make_library() {
        Harness first(home.path());
        ASSERT_EQ(first.finish(), 0);
    }

    void write_note(const std::string& wav_name, pid_t recorder = -1, std::uint64_t start = 0) {
        fs::create_directories(notes_folder());
        test::write_file(notes_folder() / (wav_name + ".json"),
                         json{{"wav", wav_name}, {"recorderPid", recorder}, {"recorderStart", start}}.dump());
    }

    std::string sql(const std::string& statement) { return test::run_sqlite(data_dir() / "meetings.db", statement); }

    bool saw_event(const Harness& harness, const std::string& event, const std::string& wav) const {
        for (const auto& line : harness.events) {
            if (line["event"] == event && line["payload"].is_object() && line["payload"].value("wavPath", "") == wav) {
                return true;
            }
        }
        return false;
    }

    std::string log_text() const { return test::read_file(data_dir() / "logs" / "pallorin.log"); }

    static std::size_t count_of(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }
};

// The recorder of a killed program still holds its file (here it is held stopped, as a loaded
// machine or a debugger can): the next start answers at once, ends that recorder after its
// linger, and only then stores the file, whose duration is what the file finally holds.
TEST_F(NotedRecordingsTest, AKilledProgramsRecorderThatStillRunsIsEndedBeforeItsFileIsStored) {
    ASSERT_TRUE(fs::exists(kRealRecorder));
    // The killed program's recorder comes to this process: its process group is then not
    // orphaned, and the kernel does not wake it with SIGHUP and SIGCONT.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Restore {
        ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } restore;
    const auto [wav, recorder] = record_then_kill_program(true);
    ASSERT_FALSE(wav.empty());
    Harness next(home.path(), real_recorder_env());
    // The start did not wait for the old recorder: it still runs when the first answer comes.
    auto first = next.call("list_meetings");
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"].size(), 0u);
    EXPECT_TRUE(runs(recorder)) << "the start waited for the old recorder before it answered";

    const json listed = listing_after_start(next);
    EXPECT_FALSE(runs(recorder)) << "the old recorder outlived the start";
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["wavPath"], wav);
    expect_whole(wav, listed[0]["durationMs"].get<std::uint64_t>());
    (void)next.call("boot_plan");
    EXPECT_TRUE(saw_event(next, "meeting-updated", wav)) << "the Library was not told of the stored meeting";
    EXPECT_EQ(next.finish(), 0);
    // Nothing reaches the stored file any more.
    expect_whole(wav, listed[0]["durationMs"].get<std::uint64_t>());
    ::waitpid(recorder, nullptr, WNOHANG);
}

// Stores that fail (the library refuses its insert, as on a full disk) keep their notes; later
// recordings take notes of their own and never wait on the older ones, and every kept note is
// stored, oldest first, at the next Record once the library takes inserts again.
TEST_F(NotedRecordingsTest, EveryFailedStoreKeepsItsNoteUntilItsMeetingIsStored) {
    Harness harness(home.path(), real_recorder_env());
    (void)harness.call("boot_plan");
    sql(kRefuseInserts);

    const std::string lost = start_recording(harness);
    ASSERT_FALSE(lost.empty());
    ASSERT_EQ(::kill(noted_recorder(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        (void)harness.call("boot_plan");
        return saw_error(harness, kStoppedUnexpectedly);
    })) << "the page was never told";

    const std::string failed_stop = start_recording(harness);
    ASSERT_FALSE(failed_stop.empty());
    EXPECT_EQ(note_files().size(), 2u) << "a new recording took the older one's note";
    auto stopped = harness.call("recorder_stop");
    ASSERT_EQ(stopped["ok"], false) << stopped.dump();
    EXPECT_NE(stopped["error"].get<std::string>().find("database or disk is full"), std::string::npos)
        << stopped.dump();
    EXPECT_EQ(note_files().size(), 2u);
    EXPECT_EQ(meetings(), "");

    sql(kAllowInserts);
    const std::string next = start_recording(harness);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(note_files().size(), 1u) << "the kept notes were not tried again at Record";
    stopped = harness.call("recorder_stop");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(meetings(), lost + "|recorded\n" + failed_stop + "|recorded\n" + next + "|recorded\n");
    EXPECT_TRUE(no_notes());
    for (const auto& [path, duration] : stored_recordings()) expect_whole(path, duration);
    EXPECT_EQ(harness.finish(), 0);
}

// A failed store and then a killed program: the next start stores what the kept note names.
TEST_F(NotedRecordingsTest, ANoteKeptByAFailedStoreIsStoredAtTheNextStart) {
    std::string wav;
    {
        Harness harness(home.path(), real_recorder_env());
        (void)harness.call("boot_plan");
        sql(kRefuseInserts);
        wav = start_recording(harness);
        ASSERT_FALSE(wav.empty());
        ASSERT_EQ(::kill(noted_recorder(), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] {
            (void)harness.call("boot_plan");
            return saw_error(harness, kStoppedUnexpectedly);
        }));
        harness.kill_now();
    }
    sql(kAllowInserts);
    Harness next(home.path());
    const json listed = listing_after_start(next);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["wavPath"], wav);
    EXPECT_EQ(next.finish(), 0);
}

// A meeting names the recording before its Stop is answered (stored from its note meanwhile):
// the Stop answers that meeting, and the recording is listed once.
TEST_F(NotedRecordingsTest, AStopWhoseRecordingIsStoredAlreadyAnswersThatMeeting) {
    Harness harness(home.path(), real_recorder_env());
    const std::string wav = start_recording(harness);
    ASSERT_FALSE(wav.empty());
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    sql("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, "
        "language, status, error) VALUES ('" + id + "', 1, " + test::sql_text(wav) +
        ", 5, '', '[]', '', 'auto', 'recorded', '');");
    auto stopped = harness.call("recorder_stop");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(stopped["value"]["id"], id);
    EXPECT_EQ(meetings(), wav + "|recorded\n");
    EXPECT_TRUE(no_notes());
    EXPECT_EQ(harness.finish(), 0);
}

// Two programs on a folder whose lock cannot be taken: the second never stores, mends or removes
// a recording of the first, even one whose recorder has died while the first cannot store it yet.
TEST_F(NotedRecordingsTest, WithoutTheFolderLockAnotherProgramsRecordingIsLeftAlone) {
    fs::create_directories(data_dir() / "pallorin.lock");
    // A group of its own, whose parent (this test) is outside it: never an orphaned group that
    // the kernel wakes with SIGCONT when some other process of this test's group ends.
    Harness first(home.path(), real_recorder_env(), true);
    const std::string wav = start_recording(first);
    ASSERT_FALSE(wav.empty());
    const pid_t recorder = noted_recorder();
    // The first program is held still, so its own store of the dead recorder's file waits.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(recorder, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !runs(recorder); }));
    const std::string bytes = test::read_file(wav);

    {
        Harness second(home.path(), real_recorder_env());
        const std::string own = start_recording(second);
        ASSERT_FALSE(own.empty());
        auto stopped = second.call("recorder_stop");
        ASSERT_EQ(stopped["ok"], true) << stopped.dump();
        EXPECT_EQ(meetings(), own + "|recorded\n");
        EXPECT_EQ(test::read_file(wav), bytes) << "the second program mended the first one's file";
        EXPECT_TRUE(fs::exists(notes_folder() / (fs::path(wav).filename().string() + ".json")));
        EXPECT_EQ(second.finish(), 0);
    }
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    ASSERT_TRUE(eventually([&] {
        (void)first.call("boot_plan");
        return saw_error(first, test::kSavedSentence);
    }));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(count_of(meetings(), wav + "|recorded\n"), 1u) << meetings();
}

// A kill a few milliseconds after Record, many times over: whatever the kill cut off (the note's
// own temporary, a note of a file not made yet, a header without audio), the next start leaves
// nothing behind.
TEST_F(NotedRecordingsTest, AKillJustAfterRecordLeavesNothingBehindAfterTheNextStart) {
    constexpr int kRuns = 10;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            Harness harness(home.path(), real_recorder_env());
            (void)harness.call("boot_plan");
            harness.send({{"id", 7}, {"cmd", "recorder_start"}, {"args", {{"sources", json::array({"mic"})}}}});
            std::this_thread::sleep_for(std::chrono::microseconds(run % 5 * 2000));
            harness.kill_now();
        }
        Harness next(home.path(), real_recorder_env());
        (void)listing_after_start(next);
        EXPECT_EQ(next.finish(), 0);
        for (const fs::path& folder : {data_dir(), notes_folder(), recordings()}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
            }
        }
        // Every recording left is a listed meeting whose header is whole.
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(recordings())) {
            ++files;
            EXPECT_NE(meetings().find(entry.path().string() + "|"), std::string::npos) << entry.path();
        }
        EXPECT_EQ(files, stored_recordings().size());
        for (const auto& [path, duration] : stored_recordings()) expect_whole(path, duration);
    }
}

// What the next start does with each kind of noted file a killed program can leave.
class NotedFileAtStart;
struct NotedFileCase {
    const char* name;
    std::function<void(NotedFileAtStart&, TempDir& elsewhere)> leave;
    std::size_t listed;
};

void PrintTo(const NotedFileCase& c, std::ostream* os) { *os << c.name; }

class NotedFileAtStart : public NotedRecordingsTest, public ::testing::WithParamInterface<NotedFileCase> {
public:
    static constexpr const char* kWav = "2026-12-17-150000.wav";
    fs::path wav() const { return recordings() / kWav; }
    void leave_recording(const std::string& bytes) { test::write_file(wav(), bytes); }
    void insert_row() {
        sql("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, "
            "language, status, error) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 1, " +
            test::sql_text(wav().string()) + ", 5, '', '[]', '', 'auto', 'recorded', '');");
    }
    void leave_note() { write_note(kWav); }
};

// An import cut off between putting its file in place and storing its meeting, with the second
// name of a link-and-unlink rename still there; one cut off before its rename.
// A recording with a second name elsewhere; one a meeting names already; one whose recorder
// died while it was the program's (an odd byte at its end).
const NotedFileCase kNotedFileCases[] = {
    {"ImportCutOffAfterItsRename",
     [](NotedFileAtStart& self, TempDir&) {
         self.leave_recording(unfinished_recording(1600));
         fs::create_hard_link(self.wav(), self.recordings() / (".import-" + std::to_string(ended_pid()) + "-0.wav"));
         self.leave_note();
     },
     1},
    {"ImportCutOffBeforeItsRename",
     [](NotedFileAtStart& self, TempDir&) {
         test::write_file(self.recordings() / (".import-" + std::to_string(ended_pid()) + "-0.wav"),
                          unfinished_recording(1600));
         self.leave_note();
     },
     0},
    {"RecordingWithASecondNameElsewhere",
     [](NotedFileAtStart& self, TempDir& elsewhere) {
         test::write_file(elsewhere.path() / "keep.wav", unfinished_recording(1600, 1));
         fs::create_hard_link(elsewhere.path() / "keep.wav", self.wav());
         self.leave_note();
     },
     0},
    {"RecordingAMeetingNamesAlready",
     [](NotedFileAtStart& self, TempDir&) {
         self.leave_recording(unfinished_recording(1600, 1));
         self.insert_row();
         self.leave_note();
     },
     1},
    {"RecordingOfADeadRecorder",
     [](NotedFileAtStart& self, TempDir&) {
         self.leave_recording(unfinished_recording(1600, 1));
         self.write_note(NotedFileAtStart::kWav, ended_pid(), 12345);
     },
     1},
};

TEST_P(NotedFileAtStart, IsStoredTrueToItsFileOrLeftAlone) {
    make_library();
    TempDir elsewhere;
    GetParam().leave(*this, elsewhere);
    const std::string elsewhere_before = test::read_file(elsewhere.path() / "keep.wav");
    const bool named_before = !meetings().empty();
    const std::string bytes_before = test::read_file(wav());

    Harness harness(home.path());
    ASSERT_TRUE(eventually([&] {
        return !fs::exists(notes_folder() / (std::string(kWav) + ".json")) ||
               log_text().find("more than one name") != std::string::npos;
    }));
    (void)harness.call("boot_plan");
    const json listed = harness.call("list_meetings")["value"];
    EXPECT_EQ(listed.size(), GetParam().listed) << listed.dump();
    EXPECT_EQ(harness.finish(), 0);

    // No import temporary is left, and a file elsewhere is never written through its second name.
    for (const auto& entry : fs::directory_iterator(recordings())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".import-")) << entry.path();
    }
    EXPECT_EQ(test::read_file(elsewhere.path() / "keep.wav"), elsewhere_before);
    if (named_before) {
        EXPECT_EQ(test::read_file(wav()), bytes_before) << "a file a meeting names was written";
    } else if (listed.size() == 1) {
        expect_whole(wav().string(), listed[0]["durationMs"].get<std::uint64_t>());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotedFileAtStart, ::testing::ValuesIn(kNotedFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A meeting stored at the next start is dated by the recording's last write, not by the start.
TEST_F(NotedRecordingsTest, AMeetingStoredAtTheNextStartIsDatedByTheRecordingsLastWrite) {
    make_library();
    const fs::path wav = recordings() / "2026-12-17-150000.wav";
    test::write_file(wav, unfinished_recording(1600));
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 17;
    local.tm_hour = 15;
    local.tm_isdst = -1;
    const std::time_t at = std::mktime(&local);
    const timespec times[2] = {{at, 0}, {at, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), times, 0), 0);
    write_note(wav.filename().string());

    Harness harness(home.path());
    const json listed = listing_after_start(harness);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["createdMs"].get<std::int64_t>(), std::int64_t{at} * 1000 + 250);
    EXPECT_EQ(harness.finish(), 0);
}

// Something other than a note where notes are kept: the start neither hangs on it nor follows
// it, says so once in the log, and goes on; Record names the place when the thing is in its way.
struct InTheWay {
    const char* name;
    const char* place;  // inside the data folder
    std::function<void(const fs::path& place, const fs::path& elsewhere)> make;
    const char* what;
    bool blocks_record;
};

void PrintTo(const InTheWay& c, std::ostream* os) { *os << c.name; }

class ThingInTheWay : public NotedRecordingsTest, public ::testing::WithParamInterface<InTheWay> {};

void make_fifo(const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }
void make_folder(const fs::path& place, const fs::path&) { fs::create_directory(place); }
void make_file(const fs::path& place, const fs::path&) { test::write_file(place, "{}"); }
// A link to a note elsewhere that names a recording of the folder.
void make_link_to_note(const fs::path& place, const fs::path& elsewhere) {
    test::write_file(elsewhere / "note.json", R"({"wav":"2026-12-17-150000.wav"})");
    fs::create_symlink(elsewhere / "note.json", place);
}
void make_link_to_folder(const fs::path& place, const fs::path& elsewhere) {
    fs::create_directory(elsewhere / "notes");
    test::write_file(elsewhere / "notes" / "2026-12-17-150000.wav.json", R"({"wav":"2026-12-17-150000.wav"})");
    fs::create_directory_symlink(elsewhere / "notes", place);
}

const InTheWay kThingsInTheWay[] = {
    {"NamedPipeForTheNotesFolder", "recording-notes", make_fifo, "a named pipe", true},
    {"FileForTheNotesFolder", "recording-notes", make_file, "a file", true},
    {"LinkForTheNotesFolder", "recording-notes", make_link_to_folder, "a symbolic link", true},
    {"NamedPipeForTheEarlierNote", "recording-in-progress.json", make_fifo, "a named pipe", false},
    {"FolderForTheEarlierNote", "recording-in-progress.json", make_folder, "a folder", false},
    {"LinkForTheEarlierNote", "recording-in-progress.json", make_link_to_note, "a symbolic link", false},
    {"NamedPipeForANote", "recording-notes/2026-12-17-150000.wav.json", make_fifo, "a named pipe", false},
    {"LinkForANote", "recording-notes/2026-12-17-150000.wav.json", make_link_to_note, "a symbolic link", false},
};

TEST_P(ThingInTheWay, IsLoggedOnceAndLeftAlone) {
    const InTheWay& c = GetParam();
    make_library();
    // A recording the thing would name if it were followed or read.
    const fs::path wav = recordings() / "2026-12-17-150000.wav";
    const std::string bytes = unfinished_recording(1600, 1);
    test::write_file(wav, bytes);
    TempDir elsewhere;
    const fs::path place = data_dir() / c.place;
    fs::create_directories(place.parent_path());
    c.make(place, elsewhere.path());

    Harness harness(home.path(), real_recorder_env());
    auto listed = harness.call("list_meetings");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    auto started = harness.call("recorder_start", {{"sources", json::array({"mic"})}});
    if (c.blocks_record) {
        ASSERT_EQ(started["ok"], false) << started.dump();
        const std::string error = started["error"];
        EXPECT_NE(error.find(place.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
    } else {
        ASSERT_EQ(started["ok"], true) << started.dump();
        ASSERT_EQ(harness.call("recorder_stop")["ok"], true);
    }
    // Tried twice more: still one line.
    (void)harness.call("recorder_start", {{"sources", json::array({"mic"})}});
    (void)harness.call("recorder_stop");
    EXPECT_EQ(harness.finish(), 0);

    EXPECT_EQ(test::read_file(wav), bytes) << "the recording it would name was written";
    EXPECT_EQ(meetings().find(wav.string()), std::string::npos) << meetings();
    const fs::file_status status = fs::symlink_status(place);
    EXPECT_TRUE(fs::exists(status)) << "the thing in the way was removed";
    EXPECT_EQ(count_of(log_text(), place.string() + " is " + c.what), 1u) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Things, ThingInTheWay, ::testing::ValuesIn(kThingsInTheWay),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin
