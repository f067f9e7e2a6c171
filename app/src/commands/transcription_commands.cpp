// The commands of transcription and processing: transcribe_file, model_inventory and
// start_processing.
#include <pthread.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <stop_token>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/processing_job.hpp"
#include "common/os_error.hpp"
#include "common/unicode_space.hpp"
#include "core/settings.hpp"
#include "whisper/speakers.hpp"
#include "whisper/transcribe.hpp"
#include "whisper/whisper_paths.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kStartFailed = "Couldn't start processing: ";
// Linux keeps at most 15 characters of a thread's name.
constexpr std::size_t kThreadNameLimit = 15;

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// A working status whose id is not in the processing set was left by a job that never ended
// (the program closed under it): the meeting still needs that work, whatever it holds.
bool cut_off(const Meeting& meeting) {
    return meeting.status == kStatusTranscribing || meeting.status == kStatusSummarizing;
}

Answer transcribe_file_command(AppState& state, const json& args) {
    auto id = required_text(args, "meetingId", "transcribe_file");
    if (!id) return std::unexpected(id.error());
    return respond_meeting(transcribe_file(state.shell, state, *id));
}

Answer model_inventory(AppState& state, const json&) {
    const auto folders = model_folders(state.data_dir);
    const Settings settings = load_settings(state.data_dir);
    auto model = resolve_whisper_model(folders, settings.whisper_model);
    auto cli = resolve_whisper_cli(state.shell, state.data_dir);

    ordered_json inventory = ordered_json::object();
    inventory["whisperReady"] = model.has_value() && cli.has_value();
    inventory["small"] = model_file_present(folders, "small");
    inventory["base"] = model_file_present(folders, "base");
    inventory["resolved"] = model ? ordered_json(model->string()) : ordered_json(nullptr);
    inventory["speakersReady"] = speaker_tools_ready(state.data_dir);
    return inventory;
}

struct JobStart {
    AppState* state;
    std::string meeting_id;
    FifoSlots::Ticket whisper_turn;
    std::stop_token stop;
};

void* job_thread(void* raw) {
    std::unique_ptr<JobStart> start(static_cast<JobStart*>(raw));
    run_processing_job(*start->state, std::move(start->meeting_id), std::move(start->whisper_turn),
                       std::move(start->stop));
    return nullptr;
}

// A detached thread named after the meeting; nothing joins it or keeps its handle.
std::expected<void, std::string> start_job_thread(AppState& state, const std::string& meeting_id,
                                                  FifoSlots::Ticket whisper_turn, std::stop_token stop) {
    auto start = std::make_unique<JobStart>(JobStart{&state, meeting_id, std::move(whisper_turn), std::move(stop)});
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(os_error_text(error));
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &job_thread, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) return std::unexpected(os_error_text(error));
    start.release();
    const std::string name = ("pallorin-" + meeting_id).substr(0, kThreadNameLimit);
    pthread_setname_np(thread, name.c_str());
    return {};
}

void forget_job(AppState& state, const std::string& meeting_id, const std::stop_token& stop) {
    state.job_stops.leave(meeting_id, stop);
    auto processing = state.processing.lock_ignoring_broken();
    if (!state.processing.is_broken()) processing->erase(meeting_id);
}

Answer start_processing(AppState& state, const json& args) {
    constexpr const char* kName = "start_processing";
    auto id = required_text(args, "meetingId", kName);
    if (!id) return std::unexpected(id.error());
    auto force = optional_bool(args, "force", kName);
    if (!force) return std::unexpected(force.error());

    const Settings settings = load_settings(state.data_dir);
    Meeting meeting;
    {
        auto library = state.db.lock();
        if (!library) return std::unexpected(library.error());
        auto read = read_meeting(**library, *id);
        if (!read) return std::unexpected(read.error());
        meeting = std::move(*read);
    }

    const char* status = kStatusTranscribing;
    std::stop_token stop;
    {
        auto processing = state.processing.lock();
        if (!processing) return std::unexpected(processing.error());
        if ((*processing)->contains(*id)) return write_meeting_json(meeting);
        if (!*force) {
            const bool wants_notes = settings.summaries == true && is_blank(meeting.summary_md);
            const bool has_transcript = !is_blank(meeting.transcript);
            if (has_transcript && !wants_notes && !cut_off(meeting)) return write_meeting_json(meeting);
            // A transcription that was cut off runs again; the job settles a cut-off summarizing
            // by the notes setting it reads.
            if (has_transcript && meeting.status != kStatusTranscribing) status = kStatusSummarizing;
        }
        (*processing)->insert(*id);
        // In the same hold, so a deletion from now on finds the job to stop.
        stop = state.job_stops.enter(*id);
    }

    auto started = [&]() -> std::expected<Meeting, std::string> {
        {
            auto library = state.db.lock();
            if (!library) return std::unexpected(library.error());
            if (auto stored = set_meeting_status(**library, *id, status, ""); !stored) {
                return std::unexpected(stored.error());
            }
        }
        Meeting reread;
        {
            auto library = state.db.lock();
            if (!library) return std::unexpected(library.error());
            auto read = read_meeting(**library, *id);
            if (!read) return std::unexpected(read.error());
            reread = std::move(*read);
        }
        emit_meeting_updated(state.shell, reread);
        // The place in line is drawn here, where jobs start one after another, so whisper-cli
        // runs for them in the order they were started, whichever thread gets going first.
        FifoSlots::Ticket whisper_turn;
        if (status == kStatusTranscribing) whisper_turn = state.whisper_turns.draw();
        if (auto thread = start_job_thread(state, *id, std::move(whisper_turn), stop); !thread) {
            return std::unexpected(kStartFailed + thread.error());
        }
        return reread;
    }();
    if (!started) forget_job(state, *id, stop);
    return respond_meeting(std::move(started));
}

constexpr std::array kTranscriptionCommands{
    CommandEntry{"model_inventory", model_inventory},
    CommandEntry{"start_processing", start_processing},
    CommandEntry{"transcribe_file", transcribe_file_command},
};

}  // namespace

std::span<const CommandEntry> transcription_commands() { return kTranscriptionCommands; }

}  // namespace pallorin
