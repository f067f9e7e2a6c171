// recorder_start and recorder_stop: one exchange each with the recorder, under the recorder lock.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "common/os_error.hpp"
#include "core/app_log.hpp"
#include "core/library.hpp"
#include "core/recording_names.hpp"
#include "recorder_host/host.hpp"

namespace pallorin {
namespace {

constexpr const char* kRecordingsFolder = "recordings";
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
    auto started = recorder_exchange(**host, Command{"rec_start", std::move(*sources), wav_path}, EventKind::Started,
                                     recorder_silence_limit(kStartedWait));
    if (!started) return std::unexpected(started.error());
    return nlohmann::ordered_json(wav_path);
}

Answer recorder_stop(AppState& state, const nlohmann::json&) {
    std::expected<Event, std::string> report;
    {
        auto host = state.recorder.lock();
        if (!host) return std::unexpected(host.error());
        report = recorder_exchange(**host, Command{"rec_stop", std::nullopt, std::nullopt}, EventKind::Stopped,
                                   recorder_silence_limit(kStoppedWait));
    }
    if (!report) return std::unexpected(report.error());
    auto& stopped = std::get<Event::Stopped>(report->value);
    if (stopped.duration_ms == 0) append_log(state.data_dir, kHeaderOnlyLine);
    return respond_meeting(insert_meeting(state, stopped.out_path, stopped.duration_ms));
}

constexpr CommandEntry kRecorderCommands[] = {
    {"recorder_start", recorder_start},
    {"recorder_stop", recorder_stop},
};

}  // namespace

std::span<const CommandEntry> recorder_commands() { return kRecorderCommands; }

}  // namespace pallorin
