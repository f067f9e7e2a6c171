#include "recorder_host/host.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "core/app_log.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::string_view kRecorderEventName = "recorder-event";
// A recorder whose output has ended is done with its file within moments; one that lingers past
// this is killed before its file is touched.
constexpr auto kLingerAfterOutput = std::chrono::seconds(3);

// Milliseconds that replace both waits, or 0; only the test program sets it.
std::atomic<long long> test_wait_ms{0};

bool is_program_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string start_failure(const fs::path& program, const std::string& cause) {
    return "Couldn't start the recorder (" + program.string() + "): " + cause;
}

// Kills the recorder and collects its exit, so no recording goes on unseen after a failed
// exchange; its reader then sees the output end and stops.
void stop_recorder(RecorderHost& host) {
    if (host.child) {
        host.activity->reap_recorder([&] {
            host.child->kill(SIGKILL);
            (void)host.child->wait();
            return true;
        });
    }
    host.child.reset();
    host.stdin_pipe.reset();
}

// Empties the waiter when the exchange ends, however it ends.
class WaiterSlotLease {
public:
    explicit WaiterSlotLease(RecorderWaiter& waiter) : waiter_(waiter) {}
    WaiterSlotLease(const WaiterSlotLease&) = delete;
    WaiterSlotLease& operator=(const WaiterSlotLease&) = delete;
    ~WaiterSlotLease() {
        auto slot = waiter_.slot.lock_ignoring_broken();
        slot->reset();
    }

private:
    RecorderWaiter& waiter_;
};

// What one reader thread works with: the recorder it reads and where its reports go.
struct ReaderContext {
    RecorderEventLink& events;
    RecorderWaiter& waiter;
    RecorderActivity& activity;
    pid_t recorder;
    // This recorder reported `started` and has not ended that recording yet.
    bool recording = false;
};

// A report goes to the page.
void show(ReaderContext& reader, const Event& event) {
    // Written anew from the parsed event, so keys the host does not know never reach the page.
    reader.events.emit_json(kRecorderEventName, event_json(event));
}

// A report goes to the command that waits, if any.
void answer_waiter(ReaderContext& reader, Event event) {
    auto slot = reader.waiter.slot.lock_ignoring_broken();
    if (*slot) (void)(*slot)->send(std::move(event));
}

// A report goes to the page and to the command that waits, if any.
void deliver(ReaderContext& reader, Event event) {
    show(reader, event);
    answer_waiter(reader, std::move(event));
}

// The recorder ended the recording by itself with this error, unasked, after it closed the file:
// what reached the file is stored as for a recorder that died, and the page hears the recorder's
// own sentence. No command asked for it, so none takes it for its answer; a stop sent after it
// gets the same sentence from the recorder.
void store_failed_recording(ReaderContext& reader, const Event& error, const std::filesystem::path& wav) {
    try {
        // Its sentence speaks of a recorder that stopped; this one is still there.
        (void)reader.activity.store_lost_recording(wav);
    } catch (...) {
        // The note stays for the next Record or the next start; reading goes on.
    }
    show(reader, error);
}

// One output line of the recorder, its line end already removed.
void handle_recorder_line(std::string_view line, ReaderContext& reader) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 is skipped like any other line that is no report: reading on
    // keeps the recorder from blocking on a full pipe and lets the next reports through.
    if (!is_valid_utf8(line)) return;
    auto event = parse_recorder_event(line);
    if (!event) return;
    switch (event_kind(*event)) {
    case EventKind::Started:
        reader.recording = true;
        reader.activity.note_started();
        break;
    case EventKind::Stopped:
        reader.recording = false;
        reader.activity.note_stopped();
        break;
    case EventKind::Error: {
        const auto report = reader.activity.note_error();
        if (report.ended) reader.recording = false;
        // Counted until the meeting is stored, so the exit and the next Record wait for it.
        if (report.storing) {
            store_failed_recording(reader, *event, report.wav);
            return;
        }
        // The page already heard this sentence when the recording ended; told again during the
        // next start, it would stand beside a recording that runs.
        if (report.clearing_answer) {
            answer_waiter(reader, std::move(*event));
            return;
        }
        break;
    }
    default:
        break;
    }
    deliver(reader, std::move(*event));
}

// The recorder's output ended in the middle of a recording: it crashed, was killed, or was
// signalled with the rest of a desktop session, and will never answer a stop. Once it has ended
// its file is stored, and the page (and a stop that waits) hears of it.
void store_lost_recording(ReaderContext& reader) {
    std::filesystem::path wav;
    auto storing = reader.activity.lost_recording_found(wav);
    reader.activity.wait_recorder_ended(reader.recorder, kLingerAfterOutput);
    std::string sentence = reader.activity.store_lost_recording(wav);
    if (sentence.empty()) return;
    deliver(reader, Event{Event::Error{std::move(sentence)}});
}

// One read from a pipe: the bytes read, or nothing once the pipe has ended or failed.
std::optional<std::string_view> read_some(int fd, std::array<char, kReadBufferSize>& buffer) {
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

void read_recorder_output(ReaderContext& reader, UniqueFd& output, UniqueFd& errors) {
    std::array<char, kReadBufferSize> buffer{};
    std::string line;
    while (output) {
        std::array<pollfd, 2> fds{};
        fds[0] = {output.get(), POLLIN, 0};
        nfds_t count = 1;
        if (errors) fds[count++] = {errors.get(), POLLIN, 0};
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (count == 2 && fds[1].revents != 0) {
            if (!read_some(errors.get(), buffer)) errors.reset();
        }
        if (fds[0].revents == 0) continue;
        auto bytes = read_some(output.get(), buffer);
        if (!bytes) {
            if (!line.empty()) handle_recorder_line(line, reader);
            output.reset();
            break;
        }
        std::size_t start = 0;
        for (std::size_t end = bytes->find('\n'); end != std::string_view::npos; end = bytes->find('\n', start)) {
            line.append(bytes->substr(start, end - start));
            handle_recorder_line(line, reader);
            line.clear();
            start = end + 1;
        }
        line.append(bytes->substr(start));
    }
    while (errors && read_some(errors.get(), buffer)) {
    }
}

}  // namespace

void set_recorder_test_wait(std::string_view milliseconds_text) {
    long long ms = 0;
    const char* first = milliseconds_text.data();
    const char* last = first + milliseconds_text.size();
    auto [end, ec] = std::from_chars(first, last, ms);
    if (ec != std::errc{} || end != last || ms <= 0) ms = 0;
    test_wait_ms.store(ms);
}

std::chrono::milliseconds recorder_silence_limit(std::chrono::seconds normal) {
    const long long ms = test_wait_ms.load();
    if (ms <= 0) return normal;
    return std::chrono::milliseconds(ms);
}

std::optional<fs::path> find_recorder_program(const Shell& shell) {
    if (auto value = env_get(std::string(kRecorderBinVariable)); value && !value->empty() && is_valid_utf8(*value)) {
        fs::path candidate(*value);
        if (is_program_file(candidate)) return candidate;
    }
    if (auto dir = shell.executable_dir()) {
        auto candidate = *dir / kRecorderProgramName;
        if (is_program_file(candidate)) return candidate;
    }
    if (auto dir = shell.resource_dir()) {
        auto candidate = *dir / kRecorderProgramName;
        if (is_program_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<void, std::string> ensure_recorder_running(RecorderHost& host) {
    let_go_ended_recorder(host);
    if (recorder_running(host)) return {};

    auto program = find_recorder_program(*host.app_handle);
    if (!program) return std::unexpected(std::string(kRecorderNotInstalled));

    if (auto data_dir = host.app_handle->data_dir()) append_log(*data_dir, "Starting recorder " + program->string());

    SpawnOptions options;
    options.argv = {program->string()};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    // A group of its own: Ctrl+C in a terminal or the end of a desktop session signals the
    // program's group, and the recording must stop through the program, which stores it.
    options.new_process_group = true;
    // It finishes its recording by itself when its input ends, also when this program dies.
    options.outlives_program = true;
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(start_failure(*program, child.error()));
    if (!host.activity->recorder_started(child->pid())) {
        // The program's exit has begun: this recorder is given nothing to do.
        child->kill(SIGKILL);
        (void)child->wait();
        return std::unexpected(start_failure(*program, os_error_text(ECANCELED)));
    }

    if (!host.events) host.events = std::make_shared<RecorderEventLink>(*host.app_handle);
    auto waiter = std::make_shared<RecorderWaiter>();
    try {
        std::thread(read_recorder_events, host.events, waiter, host.activity, child->pid(), std::move(child->stdout_fd()),
                    std::move(child->stderr_fd()))
            .detach();
    } catch (const std::system_error& error) {
        // Nobody could read this recorder's reports, so it must not go on running.
        child->stdin_fd().reset();
        host.activity->reap_recorder([&] {
            child->kill(SIGKILL);
            (void)child->wait();
            return true;
        });
        return std::unexpected(start_failure(*program, os_error_text(error.code().value())));
    }

    host.waiter = std::move(waiter);
    host.stdin_pipe = std::move(child->stdin_fd());
    host.child = std::move(*child);
    return {};
}

void read_recorder_events(std::shared_ptr<RecorderEventLink> events, std::shared_ptr<RecorderWaiter> waiter,
                          std::shared_ptr<RecorderActivity> activity, pid_t recorder, UniqueFd output,
                          UniqueFd errors) noexcept {
    ReaderContext reader{*events, *waiter, *activity, recorder};
    try {
        read_recorder_output(reader, output, errors);
    } catch (...) {
        // Out of memory for a line: the pipes close with this frame and the recorder sees a
        // broken pipe on its next report; the next exchange fails and replaces it.
    }
    output.reset();
    errors.reset();
    if (!reader.recording) return;
    try {
        store_lost_recording(reader);
    } catch (...) {
        // The note stays: the next start stores the recording.
    }
}

void let_go_ended_recorder(RecorderHost& host) {
    if (!host.child) return;
    const bool ended = host.activity->reap_recorder([&] {
        auto state = host.child->try_wait();
        return !state || state->has_value();
    });
    if (!ended) return;
    host.child.reset();
    host.stdin_pipe.reset();
}

bool recorder_running(const RecorderHost& host) { return host.child.has_value(); }

std::expected<Event, std::string> recorder_exchange(RecorderHost& host, const Command& command, EventKind wanted,
                                                    std::chrono::milliseconds silence_limit,
                                                    std::optional<Clock::time_point> until) {
    const std::string line = recorder_command_line(command) + "\n";

    if (auto running = ensure_recorder_running(host); !running) return std::unexpected(running.error());

    auto [sender, receiver] = make_event_channel();
    {
        auto slot = host.waiter->slot.lock();
        if (!slot) return std::unexpected(slot.error());
        **slot = std::move(sender);
    }
    WaiterSlotLease lease(*host.waiter);

    if (auto written = write_all(host.stdin_pipe->get(), line); !written) {
        return std::unexpected("Couldn't talk to the recorder: " + written.error());
    }

    while (true) {
        auto deadline = Clock::now() + silence_limit;
        if (until && *until < deadline) deadline = *until;
        Received received = recv_event_until(receiver, deadline);
        auto* event = std::get_if<Event>(&received);
        if (event == nullptr) break;
        EventKind kind = event_kind(*event);
        if (kind == wanted) return std::move(*event);
        if (kind == EventKind::Error) return std::unexpected(std::get<Event::Error>(event->value).message);
    }
    stop_recorder(host);
    return std::unexpected(std::string(kRecorderNoResponse));
}

}  // namespace pallorin
