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
#include "core/recording_names.hpp"
#include "recorder_host/host.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr const char* kHeaderOnlyLine = "Recording stopped with no audio samples. The WAV file is only a header.";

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
    // Named under the lock, so two starts in one second never pick the same free name; the
    // recorder creates the file itself, exclusively.
    const std::string wav_path = free_recording_path(folder, recording_stem_now()).string();
    // Known outside the lock while the recorder arms, so the program's exit can give it up.
    if (!state.recorder_activity->begin_arming(wav_path)) return std::unexpected(os_error_text(ECANCELED));
    auto started = recorder_exchange(**host, Command{"rec_start", std::move(*sources), wav_path}, EventKind::Started,
                                     recorder_silence_limit(kStartedWait));
    state.recorder_activity->end_arming();
    if (!started) return std::unexpected(started.error());
    return nlohmann::ordered_json(wav_path);
}

// The stop exchange, under the recorder lock the caller holds; the recorder is idle after any
// answer to it.
std::expected<Event, std::string> exchange_stop(AppState& state, RecorderHost& host,
                                                std::optional<std::chrono::steady_clock::time_point> until) {
    auto report = recorder_exchange(host, Command{"rec_stop", std::nullopt, std::nullopt}, EventKind::Stopped,
                                    recorder_silence_limit(kStoppedWait), until);
    state.recorder_activity->note_stopped();
    return report;
}

Answer store_recording(AppState& state, const Event& report) {
    auto& stopped = std::get<Event::Stopped>(report.value);
    if (stopped.duration_ms == 0) append_log(state.data_dir, kHeaderOnlyLine);
    return respond_meeting(insert_meeting(state, stopped.out_path, stopped.duration_ms));
}

Answer recorder_stop(AppState& state, const nlohmann::json&) {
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
