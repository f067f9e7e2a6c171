/*
 * Runs the notes step for one meeting in three stages: start_notes checks the meeting and settings
 * and marks the meeting summarizing, write_notes asks the engine for the notes, and store_notes
 * saves them with status ready. A transcript that needs several parts is generated part by part,
 * each announced by a summary-status event and generated without token events, and the partial
 * notes are then merged in one streamed request. Only pieces of that last streamed request go out
 * as summary-token events. Only a failure while writing goes through fail_meeting; errors from
 * starting or storing are returned as they are, and success ends with a summary-token whose done
 * is true.
 */
#include "engine/notes.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unicode_space.hpp"
#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "engine/engine_client.hpp"
#include "engine/prompts.hpp"

namespace pallorin {
namespace {

void emit_summary_token(Shell& shell, std::string_view meeting_id, std::string_view token, bool done) {
    nlohmann::json payload = {{"done", done}, {"meetingId", meeting_id}, {"token", token}};
    shell.emit("summary-token", payload);
}

void emit_summary_status(Shell& shell, std::string_view meeting_id, const std::string& message) {
    nlohmann::json payload = {{"meetingId", meeting_id}, {"message", message}};
    shell.emit("summary-status", payload);
}

// What the notes run needs of the meeting, taken under the library lock.
struct NotesInput {
    std::string model;
    std::string language;
    std::string transcript;
};

std::expected<NotesInput, std::string> start_notes(AppState& state, std::string_view id) {
    // Read before the lock is taken; looked at only once the meeting is known to need notes.
    Settings settings = load_settings(state.data_dir);
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    auto meeting = read_meeting(**library, id);
    if (!meeting) return std::unexpected(meeting.error());
    // A blank transcript is rejected before the notes setting is checked, so it reports
    // kTranscribeFirst even when notes are off.
    if (is_blank(meeting->transcript)) return std::unexpected(std::string(kTranscribeFirst));
    // Notes switched off change nothing: the meeting keeps its status.
    if (settings.summaries != true) return std::unexpected(std::string(kNotesOff));
    // The status changes to summarizing, with an empty message, only after every check has passed.
    auto stored = set_meeting_status(**library, id, kStatusSummarizing, "");
    if (!stored) return std::unexpected(stored.error());
    return NotesInput{std::move(settings.llm_model), std::move(meeting->language), std::move(meeting->transcript)};
}

// The notes of one transcript: one streamed request, or one request per part and a streamed merge.
std::expected<std::string, std::string> write_notes(Shell& shell, std::string_view id, const NotesInput& input) {
    const std::vector<std::string> parts = split_transcript(input.transcript);
    const std::string system(notes_system_prompt(input.language));
    // A transcript that fits one request goes straight to the streamed request, with no status
    // events.
    if (parts.size() == 1) return stream_notes(shell, id, input.model, system, parts.front());

    std::vector<std::string> partial_notes;
    partial_notes.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t number = i + 1;
        emit_summary_status(shell, id,
                            "Summarizing part " + std::to_string(number) + " of " + std::to_string(parts.size()) + ".");
        // Part notes use a callback that does nothing, so only the merge streams tokens; parts run
        // one after another and the first failure stops the rest.
        auto notes = generate(input.model, system, part_prompt(number, parts.size(), parts[i]), [](std::string_view) {});
        if (!notes) return std::unexpected(notes.error());
        partial_notes.push_back(std::move(*notes));
    }
    // The merge keeps the language's system prompt and carries the merge instruction in the user
    // prompt.
    return stream_notes(shell, id, input.model, system, merge_request_prompt(input.language, partial_notes));
}

// Stores the notes and rewrites the transcript document in one hold of the library lock.
std::expected<Meeting, std::string> store_notes(AppState& state, std::string_view id, std::string_view notes) {
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    auto meeting = read_meeting(**library, id);
    if (!meeting) return std::unexpected(meeting.error());
    // The transcript and segments are written back from a fresh read; only the trimmed notes and
    // status ready are new.
    auto saved = save_meeting_results(**library, id, meeting->transcript, meeting->segments,
                                      trim_unicode_white_space(notes), kStatusReady);
    if (!saved) return std::unexpected(saved.error());
    auto stored = read_meeting(**library, id);
    // The transcript document is a convenience copy; failing to write it fails nothing.
    if (stored) (void)write_transcript_file(state.data_dir, *stored);
    return stored;
}

}  // namespace

std::expected<std::string, std::string> stream_notes(Shell& shell, std::string_view meeting_id,
                                                     const std::string& model, const std::string& system,
                                                     const std::string& prompt) {
    return generate(model, system, prompt,
                     [&](std::string_view piece) { emit_summary_token(shell, meeting_id, piece, false); });
}

std::expected<Meeting, std::string> summarize_meeting(AppState& state, Shell& shell, std::string_view id) {
    auto input = start_notes(state, id);
    if (!input) return std::unexpected(input.error());

    auto notes = write_notes(shell, id, *input);
    // A generation failure is stored as status error on the meeting before its message is
    // returned.
    if (!notes) return fail_meeting(state, id, std::move(notes.error()));

    auto meeting = store_notes(state, id, *notes);
    if (!meeting) return std::unexpected(meeting.error());
    // The done event carries an empty token and is sent only after the notes are stored.
    emit_summary_token(shell, id, "", true);
    return meeting;
}

std::unexpected<std::string> fail_meeting(AppState& state, std::string_view id, std::string message) {
    // Storing the error is best effort: a failed lock or status write is dropped, and the message
    // is returned either way.
    if (auto library = state.db.lock()) (void)set_meeting_status(**library, id, kStatusError, message);
    return std::unexpected(std::move(message));
}

}  // namespace pallorin
