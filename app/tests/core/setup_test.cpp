/*
 * Tests start-up and its helpers. setup_app prepares the data folder through a HeadlessShell: it
 * makes the folders, opens the meeting library, logs "Pallorin opened." and removes temporaries
 * left by cut-off writes, then returns an AppState. Other tests cover append_log, the Guarded lock
 * with its broken state, and the exit handler that stops a server held in LOCAL_ENGINE. log_lines
 * reads the log back, and quiet_shell builds a shell that drops its messages. The exit-handler
 * tests each run in a process of their own.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include <regex>

#include "core/app_log.hpp"
#include "core/local_engine.hpp"
#include "core/setup.hpp"
#include "harness/headless_shell.hpp"
#include "app/tests/support/processes.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

using test::TempDir;

// Splits on '\n'. A trailing newline adds no empty last line, because start jumps past the end of
// the text. Example: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty middle line.
std::vector<std::string> log_lines(const std::filesystem::path& data_dir) {
    std::vector<std::string> lines;
    std::string text = test::read_file(data_dir / "logs" / "pallorin.log");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The shell's bin and lib folders sit under the data folder, and its message callback ignores
// every text and flag it gets.
HeadlessShell quiet_shell(const std::filesystem::path& data_dir) {
    return HeadlessShell({data_dir, data_dir / "bin", data_dir / "lib"}, [](std::string_view, bool) {});
}

TEST(SetupApp, FirstAndLaterStarts) {
    TempDir home;
    const auto data_dir = home.path() / "deep" / "com.pallorin.app";
    auto shell = quiet_shell(data_dir);
    auto first = setup_app(shell);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->data_dir, data_dir);
    for (const char* folder : {"recordings", "transcripts", "models", "logs"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data_dir / folder)) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "meetings.db"));
    auto lines = log_lines(data_dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Pallorin opened\.)"))) << lines[0];

    // The first AppState is released before setup_app runs again on the same folder. The second
    // start then appends a line to the log rather than starting a new one.
    first->reset();
    ASSERT_TRUE(setup_app(shell));
    lines = log_lines(data_dir);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" Pallorin opened."));
}

// The folders are made in order. recordings succeeds, transcripts hits a file and fails with
// EEXIST (17), and setup stops there, so models, logs and meetings.db are never created.
TEST(SetupApp, FirstFolderFailureStopsEverything) {
    TempDir home;
    const auto data_dir = home.path() / "com.pallorin.app";
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir / "transcripts", "in the way");
    auto shell = quiet_shell(data_dir);
    auto made = setup_app(shell);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "File exists (os error 17)");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "recordings"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "models"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "logs"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "meetings.db"));
}

TEST(SetupApp, LibraryFailureIsTheSetupError) {
    TempDir home;
    const auto data_dir = home.path() / "com.pallorin.app";
    std::filesystem::create_directories(data_dir);
    // 4096 bytes of 'x' are not an SQLite file. The library error comes back with a prefix, and
    // the log still holds exactly one line.
    test::write_file(data_dir / "meetings.db", std::string(4096, 'x'));
    auto shell = quiet_shell(data_dir);
    auto made = setup_app(shell);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Couldn't prepare the meeting library: file is not a database");
    EXPECT_EQ(log_lines(data_dir).size(), 1u);
}

// A save cut off by the program's end leaves its temporary beside the file for good; the next
// start clears what such writers left, and nothing else.
TEST(SetupApp, StartRemovesTheTemporariesOfCutOffWrites) {
    // Above the largest process id Linux hands out: that writer has surely ended.
    const std::string ended = "4194305";
    const std::string own = std::to_string(::getpid());
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string name;  // inside the data folder
        bool removed;
    };
    // Removed names have the form ".<name>.<pid>.<digits>.tmp", where name is settings.json in the
    // data folder or a transcript .md in transcripts. Per the table, a pid that has ended and this
    // process's own pid are removed, while process 1 is kept. Names with a non-digit counter, no
    // pid, another base name, or that sit in recordings are kept.
    const Case cases[] = {
        {"settings.json", false},
        {".settings.json." + ended + ".0.tmp", true},
        {".settings.json." + own + ".12.tmp", true},
        // Its writer, process 1, still runs.
        {".settings.json.1.0.tmp", false},
        {".settings.json.tmp", false},
        {".settings.json." + ended + ".x.tmp", false},
        {".other.json." + ended + ".0.tmp", false},
        {"notes.tmp", false},
        {"transcripts/" + id + ".md", false},
        {"transcripts/." + id + ".md." + ended + ".3.tmp", true},
        {"transcripts/.notes.txt." + ended + ".3.tmp", false},
        {"recordings/.settings.json." + ended + ".0.tmp", false},
    };
    TempDir home;
    const auto data_dir = home.path() / "com.pallorin.app";
    for (const char* folder : {"transcripts", "recordings"}) std::filesystem::create_directories(data_dir / folder);
    // Every case file holds "{}". The check at the end shows settings.json kept that text, so the
    // start did not rewrite it.
    for (const auto& c : cases) test::write_file(data_dir / c.name, "{}");
    // A folder of that form is nobody's temporary file.
    const auto folder = data_dir / (".settings.json." + ended + ".1.tmp");
    std::filesystem::create_directories(folder);

    auto shell = quiet_shell(data_dir);
    ASSERT_TRUE(setup_app(shell));

    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(data_dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(test::read_file(data_dir / "settings.json"), "{}");
}

// Only the first line of a message gets the timestamp prefix, and later lines are written as they
// are. After the logs folder is removed, the next call creates it again.
TEST(AppLog, RecreatesItsFolderAndNeverFails) {
    TempDir home;
    append_log(home.path(), "first\nsecond");
    auto lines = log_lines(home.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" first"));
    EXPECT_EQ(lines[1], "second");

    std::filesystem::remove_all(home.path() / "logs");
    append_log(home.path(), "again");
    ASSERT_EQ(log_lines(home.path()).size(), 1u);

    // A log that cannot be opened: the caller goes on.
    std::filesystem::remove_all(home.path() / "logs");
    std::filesystem::create_directories(home.path() / "logs" / "pallorin.log");
    append_log(home.path(), "lost");
    test::write_file(home.path() / "blocked", "file");
    // Here the data folder is a regular file, so no logs folder can be made under it. append_log
    // returns nothing, and the test passes as long as neither call throws or blocks.
    append_log(home.path() / "blocked", "lost too");
    SUCCEED();
}

// A FIFO in place of the log: without a reader the old code waited in open() for ever, and with
// one it wrote the line into the pipe.
TEST(AppLog, AFifoInPlaceOfTheLogIsNeitherWaitedForNorWritten) {
    TempDir home;
    std::filesystem::create_directories(home.path() / "logs");
    const auto fifo = home.path() / "logs" / "pallorin.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto appended = std::async(std::launch::async, [&] { append_log(home.path(), "nobody reads"); });
    if (appended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Opening the read end without blocking lets a writer stuck in open(O_WRONLY) go on.
        UniqueFd unblock(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        ADD_FAILURE() << "append_log waited on the FIFO";
    }
    appended.get();

    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader);
    append_log(home.path(), "someone reads");
    char byte = 0;
    // Once the reader has been opened, read gives 0 (no writer) or -1 (nothing to read). A result
    // of 1 would mean append_log wrote into the pipe.
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the line went into the FIFO";
}

// The guard is an expected-like value. An exception thrown while it is held marks the lock broken,
// and after that every lock() fails with the constructor's text. lock_ignoring_broken still
// reaches the value, including the 3 written before the throw.
TEST(Guarded, HolderLeavingByExceptionBreaksTheLock) {
    Guarded<int> value("Value lock failed.", 1);
    {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
    }
    EXPECT_FALSE(value.is_broken());
    try {
        auto guard = value.lock();
        **guard = 3;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_broken());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = value.lock();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Value lock failed.");
    }
    EXPECT_EQ(*value.lock_ignoring_broken(), 3);
}

// Each of the three locks in AppState carries its own failure text.
TEST(Guarded, AppStateLockTexts) {
    TempDir home;
    auto shell = quiet_shell(home.path() / "com.pallorin.app");
    auto state = setup_app(shell);
    ASSERT_TRUE(state);
    AppState& s = **state;
    s.db.mark_broken();
    s.recorder.mark_broken();
    s.processing.mark_broken();
    EXPECT_EQ(s.db.lock().error(), "Library lock failed.");
    EXPECT_EQ(s.recorder.lock().error(), "Recorder lock failed.");
    EXPECT_EQ(s.processing.lock().error(), "Processing lock failed.");
}

// All three streams are piped, and own_group puts the child in a new process group. A spawn
// failure is thrown, so the test fails with its error text.
ChildProcess start_child(std::vector<std::string> argv, bool own_group) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.new_process_group = own_group;
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

// The exit refuses every later child of the process: each case runs in a process of its own.
TEST(LocalEngine, ExitKillsTheStartedServerAndItsGroup) {
    testing::run_in_own_process([] {
        // A server that runs a worker of its own, as Ollama does.
        ChildProcess server = start_child({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, true);
        // The shell prints the worker's pid ($!) first. The zeroed buffer and the read of size-1
        // bytes leave a terminated string for stol.
        char buffer[64] = {};
        ssize_t got = ::read(server.stdout_fd().get(), buffer, sizeof buffer - 1);
        ASSERT_GT(got, 0);
        const pid_t worker = static_cast<pid_t>(std::stol(buffer));
        const pid_t pid = server.pid();
        // Putting the server into LOCAL_ENGINE is what hands it to the exit handler.
        LOCAL_ENGINE.lock_ignoring_broken()->emplace(std::move(server));

        (void)on_exit_event(nullptr, std::chrono::steady_clock::now());

        EXPECT_FALSE(LOCAL_ENGINE.lock_ignoring_broken()->has_value());
        EXPECT_EQ(testing::process_state(pid), std::nullopt);  // reaped, not a zombie
        // The worker is the shell's child in the server's group, so its end shows that the whole
        // group was signalled, not just the server's pid.
        EXPECT_TRUE(testing::eventually([&] { return !testing::process_runs(worker); }));
    });
}

TEST(LocalEngine, ExitWithNothingOrAnEndedServerOrABrokenLock) {
    testing::run_in_own_process([] {
        ChildProcess ended = start_child({"/bin/true"}, false);
        ChildProcess running = start_child({"/bin/sleep", "300"}, false);
        const pid_t pid = running.pid();

        (void)on_exit_event(nullptr, std::chrono::steady_clock::now());  // nothing started: nothing happens

        // ended is waited for first, so the handler meets a process that has already been reaped.
        ASSERT_TRUE(ended.wait());
        LOCAL_ENGINE.lock_ignoring_broken()->emplace(std::move(ended));
        (void)on_exit_event(nullptr, std::chrono::steady_clock::now());
        EXPECT_FALSE(LOCAL_ENGINE.lock_ignoring_broken()->has_value());

        LOCAL_ENGINE.lock_ignoring_broken()->emplace(std::move(running));
        // Even with the lock marked broken, the handler empties the slot and the running child
        // stops.
        LOCAL_ENGINE.mark_broken();
        (void)on_exit_event(nullptr, std::chrono::steady_clock::now());
        EXPECT_FALSE(LOCAL_ENGINE.lock_ignoring_broken()->has_value());
        EXPECT_FALSE(testing::process_runs(pid));
    });
}

}  // namespace
}  // namespace pallorin
