// recorder_start and recorder_stop: one exchange each with the recorder, under the recorder lock.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/program_exit.hpp"
#include "common/os_error.hpp"
#include "core/app_log.hpp"
#include "core/library.hpp"
#include "core/noted_recording.hpp"
#include "core/recording_names.hpp"
#include "core/recording_note.hpp"
#include "platform/proc_stat.hpp"
#include "recorder_host/host.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

// A recording of a recorder that ended on its own is still being stored when its reader has
// waited for the recorder (a few seconds at most) and written one row: a start waits that long.
constexpr auto kLostRecordingStoreWait = std::chrono::seconds(10);

// The note of the recording about to start, naming the file and the recorder that will write it.
std::expected<void, std::string> note_recording(AppState& state, RecorderHost& host, const std::string& wav_path) {
    if (auto running = ensure_recorder_running(host); !running) return std::unexpected(running.error());
    const pid_t recorder = host.child->pid();
    return write_recording_note(state.data_dir,
                                RecordingNote{wav_path, recorder, process_start_ticks(recorder).value_or(0)});
}

Answer recorder_start(AppState& state, const nlohmann::json& args) {
    auto names = required_text_list(args, "sources", "recorder_start");
    if (!names) return std::unexpected(names.error());
    auto sources = requested_sources(*names);
    if (!sources) return std::unexpected(sources.error());

    const std::filesystem::path folder = state.data_dir / kRecordingsFolder;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(os_error_text(error.value()));

    auto host = state.recorder.lock();
    if (!host) return std::unexpected(host.error());
    auto& activity = *state.recorder_activity;
    // While a recording runs the recorder refuses the start itself, and its note must stay.
    const bool recording = activity.recording();
    if (!recording) {
        // A recording noted earlier and not stored yet (its store failed, or its recorder's end
        // is still being handled) goes into the library before the note names another file.
        (void)activity.wait_settled(std::chrono::steady_clock::now() + kLostRecordingStoreWait);
        (void)settle_noted_recording(state, NotedRecordingEnd::StopFailed);
    }
    // Named under the lock, so two starts in one second never pick the same free name; the
    // recorder creates the file itself, exclusively.
    const std::string wav_path = free_recording_path(folder, recording_stem_now()).string();
    if (!recording) {
        if (auto noted = note_recording(state, **host, wav_path); !noted) return std::unexpected(noted.error());
    }
    // Known outside the lock while the recorder arms, so the program's exit can give it up.
    if (!activity.begin_arming(wav_path)) {
        if (!recording) remove_recording_note(state.data_dir);
        return std::unexpected(os_error_text(ECANCELED));
    }
    auto started = recorder_exchange(**host, Command{"rec_start", std::move(*sources), wav_path}, EventKind::Started,
                                     recorder_silence_limit(kStartedWait));
    activity.end_arming();
    if (!started) {
        if (!recording) (void)settle_noted_recording(state, NotedRecordingEnd::StartFailed);
        return std::unexpected(started.error());
    }
    return nlohmann::ordered_json(wav_path);
}

// The stop exchange, under the recorder lock the caller holds. A recorder that answers it with
// an error is idle, and whatever it recorded is stored from its file; one that ended without
// answering is its reader's to store.
std::expected<Event, std::string> exchange_stop(AppState& state, RecorderHost& host,
                                                std::optional<std::chrono::steady_clock::time_point> until) {
    auto& activity = *state.recorder_activity;
    activity.note_stop_sent();
    auto report = recorder_exchange(host, Command{"rec_stop", std::nullopt, std::nullopt}, EventKind::Stopped,
                                    recorder_silence_limit(kStoppedWait), until);
    activity.note_stop_over();
    if (!report && !activity.recording() && recorder_running(host)) {
        (void)settle_noted_recording(state, NotedRecordingEnd::StopFailed);
    }
    return report;
}

Answer store_recording(AppState& state, const Event& report) {
    auto& stopped = std::get<Event::Stopped>(report.value);
    if (stopped.duration_ms == 0) append_log(state.data_dir, kHeaderOnlyRecordingLine);
    return respond_meeting(insert_placed_meeting(
        state, stopped.duration_ms,
        {.place = [&]() -> std::expected<std::string, std::string> { return stopped.out_path; },
         .stored = [&] { remove_recording_note(state.data_dir); }}));
}

Answer recorder_stop(AppState& state, const nlohmann::json&) {
    // From the press on, the program's exit waits until this stop has stored its meeting.
    RecorderActivity::Storing stopping(*state.recorder_activity);
    std::expected<Event, std::string> report;
    {
        auto host = state.recorder.lock();
        if (!host) return std::unexpected(host.error());
        report = exchange_stop(state, **host, std::nullopt);
    }
    if (!report) return std::unexpected(report.error());
    return store_recording(state, *report);
}

constexpr CommandEntry kRecorderCommands[] = {
    {"recorder_start", recorder_start},
    {"recorder_stop", recorder_stop},
};

}  // namespace

std::span<const CommandEntry> recorder_commands() { return kRecorderCommands; }

void stop_recording_at_exit(AppState& state, std::chrono::steady_clock::time_point deadline) {
    std::expected<Event, std::string> report;
    {
        // A stop or start exchange of a command may hold the lock: its answer comes first.
        auto host = state.recorder.lock_ignoring_broken_until(deadline);
        if (!host) return;
        // A stop that answered meanwhile, or a recorder that ended, leaves nothing to stop.
        if (!state.recorder_activity->recording() || !recorder_running(**host)) return;
        report = exchange_stop(state, **host, deadline);
    }
    if (report) (void)store_recording(state, *report);
}

}  // namespace pallorin
