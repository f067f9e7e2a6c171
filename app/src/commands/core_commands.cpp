// The commands whose whole body lies in the core: settings, the library, the two folders.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_log.hpp"
#include "core/folders.hpp"
#include "core/library.hpp"
#include "core/settings.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kOpenedLogsLine = "Opened the logs folder.";

Answer boot_plan(AppState& state, const json&) {
    const Settings settings = load_settings(state.data_dir);
    ordered_json plan = ordered_json::object();
    plan["needsChoice"] = !settings.summaries.has_value();
    plan["summaries"] = settings.summaries.value_or(false);
    return plan;
}

Answer get_settings(AppState& state, const json&) { return settings_response(load_settings(state.data_dir)); }

Answer set_settings_command(AppState& state, const json& args) {
    constexpr const char* kName = "set_settings";
    auto value = required_object_or_array(args, "settings", kName);
    if (!value) return std::unexpected(value.error());
    auto settings = settings_from_json(*value);
    if (!settings) {
        return std::unexpected("The argument settings of the command set_settings is not valid: " + settings.error() +
                               ".");
    }
    auto stored = set_settings(state.data_dir, std::move(*settings));
    if (!stored) return std::unexpected(stored.error());
    return settings_response(*stored);
}

AnswerText list_meetings_command(AppState& state, const json& args, const ArrayPieces* pieces) {
    auto query = optional_text(args, "query", "list_meetings");
    if (!query) return std::unexpected(query.error());
    return list_meetings_text(state, *query, pieces);
}

Answer get_meeting(AppState& state, const json& args) {
    auto id = required_text(args, "meetingId", "get_meeting");
    if (!id) return std::unexpected(id.error());
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    return respond_meeting(read_meeting(**library, *id));
}

Answer delete_meeting(AppState& state, const json& args) {
    auto id = required_text(args, "meetingId", "delete_meeting");
    if (!id) return std::unexpected(id.error());
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    auto meeting = read_meeting(**library, *id);
    if (!meeting) return std::unexpected(meeting.error());
    if (auto deleted = delete_meeting_row(**library, *id); !deleted) return std::unexpected(deleted.error());
    // Its job, when one runs, ends its program or leaves the line now, and being stopped in this
    // hold, stores nothing into the library after it.
    state.job_stops.stop(*id);
    // The files go while the lock is still held, so the program's exit (which takes it) never
    // leaves a recording that no meeting names. A recording is removed only from recordings and a
    // transcript only from transcripts: a path changed from outside must never take the library,
    // the settings or the log with it.
    remove_file_inside(state.data_dir / kRecordingsFolder, meeting->wav_path);
    if (auto transcript = transcript_path(state.data_dir, meeting->id)) {
        remove_file_inside(state.data_dir / kTranscriptsFolder, *transcript);
    }
    return nullptr;
}

Answer export_meeting_command(AppState& state, const json& args) {
    constexpr const char* kName = "export_meeting";
    auto id = required_text(args, "meetingId", kName);
    if (!id) return std::unexpected(id.error());
    auto format = required_text(args, "format", kName);
    if (!format) return std::unexpected(format.error());
    auto exported = export_meeting(state, *id, *format);
    if (!exported) return std::unexpected(exported.error());
    ordered_json answer = ordered_json::object();
    answer["filename"] = std::move(exported->filename);
    answer["text"] = std::move(exported->text);
    return answer;
}

Answer open_folder(AppState& state, const char* name, const char* log_line) {
    const std::filesystem::path folder = state.data_dir / name;
    if (auto made = create_folder_all(folder); !made) return std::unexpected(made.error());
    if (log_line != nullptr) append_log(state.data_dir, log_line);
    if (auto opened = state.shell.open_path(folder.string()); !opened) return std::unexpected(opened.error());
    return nullptr;
}

Answer open_recordings_folder(AppState& state, const json&) { return open_folder(state, kRecordingsFolder, nullptr); }

Answer open_logs_folder(AppState& state, const json&) { return open_folder(state, kLogsFolder, kOpenedLogsLine); }

constexpr CommandEntry kCoreCommands[] = {
    {"boot_plan", boot_plan},
    {"get_settings", get_settings},
    {"set_settings", set_settings_command},
    {"list_meetings", nullptr, list_meetings_command},
    {"get_meeting", get_meeting},
    {"delete_meeting", delete_meeting},
    {"export_meeting", export_meeting_command},
    {"open_recordings_folder", open_recordings_folder},
    {"open_logs_folder", open_logs_folder},
};

}  // namespace

std::span<const CommandEntry> core_commands() { return kCoreCommands; }

}  // namespace pallorin
