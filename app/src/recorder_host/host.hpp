#pragma once
// The recorder child process: finding and starting it, its reader thread, and the one exchange
// (write a command line, wait for the answering report) that recorder_start and recorder_stop use.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/exit_times.hpp"
#include "core/guarded.hpp"
#include "core/recorder_host.hpp"
#include "platform/process.hpp"
#include "recorder_host/event_channel.hpp"
#include "recorder_host/protocol.hpp"

namespace pallorin {

// How long an exchange waits without any report from the recorder.
inline constexpr std::chrono::seconds kStartedWait{120};
// A stop's limit is the one the program's exit gives its own stop.
inline constexpr std::chrono::seconds kStoppedWait = kExitRecorderStopWait;

// Read by the test program pallorin-harness only, which passes its value to
// set_recorder_test_wait; the desktop program never reads it and keeps the waits above.
inline constexpr std::string_view kTestWaitVariable = "PALLORIN_RECORDER_WAIT_MS";

inline constexpr std::string_view kRecorderBinVariable = "PALLORIN_RECORDER_BIN";
inline constexpr std::string_view kRecorderProgramName = "pallorin-recorder";

inline constexpr std::string_view kRecorderNotInstalled =
    "The recorder is not installed with Pallorin. Reinstall Pallorin.";
inline constexpr std::string_view kRecorderNoResponse = "The recorder didn't respond.";

// The slot through which a recorder's reader thread hands its reports to the waiting command.
struct RecorderWaiter {
    Guarded<std::optional<EventSender>> slot{std::string(kRecorderLockFailed)};
};

// For the test program only: a positive whole number of milliseconds replaces both waits
// above for every later exchange; any other text restores them.
void set_recorder_test_wait(std::string_view milliseconds_text);

// The silence limit for an exchange: `normal`, unless the test program replaced it.
std::chrono::milliseconds recorder_silence_limit(std::chrono::seconds normal);

// The recorder program to start, first of: the variable's path, beside the executable, in the
// resource folder. Nothing when none of them is a regular file.
std::optional<std::filesystem::path> find_recorder_program(const Shell& shell);

// Makes sure a recorder runs and has its reader thread; does nothing while the last one runs.
std::expected<void, std::string> ensure_recorder_running(RecorderHost& host);

// The reader thread's body: forwards every report on `output` to the page and to the waiter,
// and drains `errors` so the recorder never blocks on it. An `error` that comes unasked during a
// recording is the recorder ending that recording by itself: its recording is stored from the
// WAV before the page hears the error, which no waiter takes; the same error answering the stop
// that clears that recording before the next start goes to the waiter only. Ends when both
// have ended; when that happens in the middle of a recording, the recorder `recorder` is waited
// for (killed if it lingers), its recording stored from the WAV, and an `error` report with the
// sentence for that is forwarded as the recorder's own would be.
void read_recorder_events(std::shared_ptr<RecorderEventLink> events, std::shared_ptr<RecorderWaiter> waiter,
                          std::shared_ptr<RecorderActivity> activity, pid_t recorder, UniqueFd output,
                          UniqueFd errors) noexcept;

// Collects the exit status of the recorder last started once it has ended (or its wait fails)
// and lets it go; one that still runs stays.
void let_go_ended_recorder(RecorderHost& host);
// Whether a recorder is held: started and not let go. Says whether it still runs only right
// after let_go_ended_recorder.
bool recorder_running(const RecorderHost& host);

// Writes the command and waits for the wanted kind of report; an error report answers its
// message. The wait restarts with every other report, so only `silence_limit` without any
// report ends it, with kRecorderNoResponse, and the recorder is then killed and reaped. `until`,
// when given, ends the wait the same way at that moment however often the recorder reports.
// The caller holds the recorder lock for the whole exchange.
std::expected<Event, std::string> recorder_exchange(
    RecorderHost& host, const Command& command, EventKind wanted, std::chrono::milliseconds silence_limit,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

}  // namespace pallorin
