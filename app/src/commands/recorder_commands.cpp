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
#include "core/file_replace.hpp"
#include "core/library.hpp"
#include "core/noted_recording.hpp"
#include "core/recording_names.hpp"
#include "core/recording_note.hpp"
#include "recorder_host/host.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr const char* kMeetingNotSaved = "Couldn't save the meeting: ";
// A Stop that finds its recording ended by the exit's stop or by its recorder waits this long at
// most for that recording's store: the reader waits a few seconds for a recorder to end, then
// writes one row.
constexpr auto kEndedRecordingStoreWait = std::chrono::seconds(10);

bool file_exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The note of the recording about to start, naming the file and the recorder that will write it.
std::expected<void, std::string> note_recording(AppState& state, RecorderHost& host, const std::string& wav_path) {
    if (auto running = ensure_recorder_running(host); !running) return std::unexpected(running.error());
    return note_new_recording(state, wav_path, host.child->pid());
}

// The recorder keeps a recording that it ended by itself (its file could not be written) until
// a stop, and refuses every start before that: one stop clears it, its error expected and
// dropped (the page already has that sentence from when the recording ended).
void clear_ended_recording(RecorderActivity& activity, RecorderHost& host) {
    if (!activity.holds_ended_recording()) return;
    activity.note_clearing_stop_sent();
    (void)recorder_exchange(host, Command{"rec_stop", std::nullopt, std::nullopt}, EventKind::Stopped,
                            recorder_silence_limit(kStoppedWait));
    activity.note_stop_over();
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
    clear_ended_recording(activity, **host);
    // While a recording runs the recorder refuses the start itself, and its note must stay.
    const bool recording = activity.recording();
    if (!recording) {
        // Recordings noted earlier and not stored yet (a store failed, a program was killed) are
        // tried again first, each under its own note; none of them holds this one up.
        std::optional<pid_t> idle_recorder;
        if ((**host).child && recorder_running(**host)) idle_recorder = (**host).child->pid();
        settle_earlier_recordings(state, idle_recorder);
    }
    // Named under the lock, so two starts in one second never pick the same free name; the
    // recorder creates the file itself, exclusively.
    // A noted recording whose file is not there yet keeps its name too.
    const std::string wav_path =
        free_recording_path(folder, recording_stem_now(), [&](const std::filesystem::path& path) {
            return recording_noted(state.data_dir, path);
        }).string();
    if (!recording) {
        if (auto noted = note_recording(state, **host, wav_path); !noted) return std::unexpected(noted.error());
    }
    // Known outside the lock while the recorder arms, so the program's exit can give it up.
    if (!activity.begin_arming(wav_path)) {
        if (!recording) (void)settle_noted_recording(state, wav_path, NotedRecordingEnd::StartFailed);
        return std::unexpected(os_error_text(ECANCELED));
    }
    auto started = recorder_exchange(**host, Command{"rec_start", std::move(*sources), wav_path}, EventKind::Started,
                                     recorder_silence_limit(kStartedWait));
    activity.end_arming();
    if (!started) {
        if (!recording) (void)settle_noted_recording(state, wav_path, NotedRecordingEnd::StartFailed);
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
    let_go_ended_recorder(host);
    if (!report && !activity.recording() && recorder_running(host)) {
        (void)settle_noted_recording(state, activity.last_wav(), NotedRecordingEnd::StopAnsweredError);
    }
    return report;
}

// The meeting of a stopped recording. Its bytes are on the disk before a row names the file; a
// meeting that names it already (stored from its note meanwhile) is the answer, and only this
// recording's note goes.
Answer store_recording(AppState& state, const Event& report) {
    auto& stopped = std::get<Event::Stopped>(report.value);
    if (stopped.duration_ms == 0) append_log(state.data_dir, kHeaderOnlyRecordingLine);
    // A file that is not there has nothing to flush: the meeting is stored as the recorder
    // reported it, and its page says the recording is missing.
    if (auto synced = sync_file(stopped.out_path); !synced && file_exists(stopped.out_path)) {
        return std::unexpected(std::string(kMeetingNotSaved) + synced.error());
    }
    return respond_meeting(insert_placed_meeting(
        state, stopped.duration_ms,
        {.place = [&]() -> std::expected<std::string, std::string> { return stopped.out_path; },
         .answer_named = true,
         .stored = [&] { remove_recording_note(state.data_dir, stopped.out_path); }}));
}

// The meeting that names this recording; nothing when none does (yet) or the library fails.
std::optional<Meeting> meeting_named_by(AppState& state, const std::filesystem::path& wav) {
    auto library = state.db.lock();
    if (!library) return std::nullopt;
    auto meeting = meeting_of_recording(**library, wav.string());
    if (!meeting) return std::nullopt;
    return std::move(*meeting);
}

// A Stop pressed just before the program's exit stopped the recording, or just before its
// recorder ended it, finds nothing left to stop: it answers the meeting stored from that
// recording, as if it had stopped it itself. Under the recorder lock.
std::optional<Meeting> meeting_stopped_elsewhere(AppState& state) {
    auto wav = state.recorder_activity->take_unanswered_end(std::chrono::steady_clock::now() +
                                                            kEndedRecordingStoreWait);
    if (!wav) return std::nullopt;
    return meeting_named_by(state, *wav);
}

Answer recorder_stop(AppState& state, const nlohmann::json&) {
    // From the press on, the program's exit waits until this stop has stored its meeting.
    RecorderActivity::Storing stopping(*state.recorder_activity);
    std::expected<Event, std::string> report;
    {
        auto host = state.recorder.lock();
        if (!host) return std::unexpected(host.error());
        if (auto stored = meeting_stopped_elsewhere(state)) return respond_meeting(std::move(*stored));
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
    std::optional<RecorderActivity::Storing> storing;
    {
        // A stop or start exchange of a command may hold the lock: its answer comes first.
        auto host = state.recorder.lock_ignoring_broken_until(deadline);
        if (!host) return;
        // A stop that answered meanwhile, or a recorder that ended, leaves nothing to stop.
        let_go_ended_recorder(**host);
        if (!state.recorder_activity->recording() || !recorder_running(**host)) return;
        report = exchange_stop(state, **host, deadline);
        // Known before the lock goes: a Stop pressed just before waits for it and answers this
        // recording's meeting.
        if (report) {
            storing.emplace(state.recorder_activity->stopped_at_exit(std::get<Event::Stopped>(report->value).out_path));
        }
    }
    if (report) (void)store_recording(state, *report);
}

}  // namespace pallorin
