#include "commands/processing_job.hpp"

#include <exception>
#include <optional>

#include "common/unicode_space.hpp"
#include "core/app_log.hpp"
#include "core/settings.hpp"
#include "engine/engine.hpp"
#include "whisper/transcribe.hpp"

namespace pallorin {
namespace {

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

bool needs_transcription(const Meeting& meeting) {
    return is_blank(meeting.transcript) || meeting.status == kStatusRecorded || meeting.status == kStatusTranscribing;
}

// A meeting left "summarizing" (by start_processing, or by a job that never ended) whose notes
// are not due goes back to "transcribed": its transcript is all the work there is.
std::expected<Meeting, std::string> settle_transcribed(AppState& state, const std::string& id,
                                                       const std::stop_token& stop) {
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    if (stop.stop_requested()) return std::unexpected(std::string(kWorkStopped));
    if (auto stored = set_meeting_status(**library, id, kStatusTranscribed, ""); !stored) {
        return std::unexpected(stored.error());
    }
    return read_meeting(**library, id);
}

// Steps 2 to 5: the meeting the job ends with, or the text it failed with.
std::expected<Meeting, std::string> process(AppState& state, const std::string& id, std::optional<bool> summaries,
                                            FifoSlots::Ticket whisper_turn, const std::stop_token& stop) {
    Meeting meeting;
    {
        auto library = state.db.lock();
        if (!library) return std::unexpected(library.error());
        auto read = read_meeting(**library, id);
        if (!read) return std::unexpected(read.error());
        meeting = std::move(*read);
    }

    if (needs_transcription(meeting)) {
        auto transcribed = transcribe_file(state.shell, state, id, std::move(whisper_turn), stop);
        if (!transcribed) return std::unexpected(transcribed.error());
        meeting = std::move(*transcribed);
    }
    // A job that had nothing to transcribe lets the next in line have its place now.
    whisper_turn = {};
    const bool notes_due = summaries == true && is_blank(meeting.summary_md) && !is_blank(meeting.transcript);
    if (!notes_due && meeting.status == kStatusSummarizing) {
        // No notes will be written, so nothing may go on saying they are being written.
        auto settled = settle_transcribed(state, id, stop);
        if (!settled) return std::unexpected(settled.error());
        meeting = std::move(*settled);
    }
    emit_meeting_updated(state.shell, meeting);
    if (!notes_due) return meeting;
    {
        auto library = state.db.lock();
        if (!library) return std::unexpected(library.error());
        // No notes are asked of the engine for a meeting deleted by now.
        if (stop.stop_requested()) return std::unexpected(std::string(kWorkStopped));
        if (auto stored = set_meeting_status(**library, id, kStatusSummarizing, ""); !stored) {
            return std::unexpected(stored.error());
        }
        // Sent while the lock is still held, so no later change of the meeting can overtake it.
        if (auto read = read_meeting(**library, id)) emit_meeting_updated(state.shell, *read);
    }
    return summarize_meeting(state, state.shell, id);
}

void leave_processing_set(AppState& state, const std::string& id, const std::stop_token& stop) {
    state.job_stops.leave(id, stop);
    auto processing = state.processing.lock();
    if (processing) (*processing)->erase(id);
}

void record_failure(AppState& state, const std::string& id, const std::string& text, const std::stop_token& stop) {
    auto library = state.db.lock();
    // Looked at inside the hold: the deletion stops the job in the hold that takes the row, so a
    // meeting deleted at any moment before is seen as stopped, and its failure is nobody's.
    if (stop.stop_requested()) return;
    append_log(state.data_dir, "Processing failed for " + id + ": " + text);
    if (!library) return;
    (void)set_meeting_status(**library, id, kStatusError, text);
    if (auto read = read_meeting(**library, id)) emit_meeting_updated(state.shell, *read);
}

}  // namespace

void run_processing_job(AppState& state, std::string meeting_id, FifoSlots::Ticket whisper_turn,
                        std::stop_token stop) {
    std::expected<Meeting, std::string> outcome;
    // An exception must not end the program from a detached thread: it ends this job as a
    // failure with its text, like any other.
    try {
        const std::optional<bool> summaries = load_settings(state.data_dir).summaries;
        outcome = process(state, meeting_id, summaries, std::move(whisper_turn), stop);
    } catch (const std::exception& error) {
        outcome = std::unexpected(std::string("The processing job stopped unexpectedly: ") + error.what());
    } catch (...) {
        outcome = std::unexpected(std::string("The processing job stopped unexpectedly."));
    }

    try {
        leave_processing_set(state, meeting_id, stop);
        if (outcome) {
            if (!stop.stop_requested()) emit_meeting_updated(state.shell, *outcome);
            return;
        }
        record_failure(state, meeting_id, outcome.error(), stop);
    } catch (...) {
        // Nothing is left to report to.
    }
}

}  // namespace pallorin
