#pragma once
// The meeting library: meetings.db with its full-text index, the Meeting and Segment records,
// their JSON forms, the Markdown and text renderings, and the guarded removal of files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/shell.hpp"

struct sqlite3;

namespace pallorin {

struct AppState;

inline constexpr const char* kMeetingGone = "That meeting is no longer on this PC.";

// Status values, in the order a meeting passes through them.
inline constexpr const char* kStatusRecorded = "recorded";
inline constexpr const char* kStatusTranscribing = "transcribing";
inline constexpr const char* kStatusTranscribed = "transcribed";
inline constexpr const char* kStatusSummarizing = "summarizing";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusError = "error";

struct Segment {
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    std::string text;
    std::string speaker;  // empty, "mic", "system" or a separation label such as "1"

    bool operator==(const Segment&) const = default;
};

struct Meeting {
    std::string id;  // lower-case hyphenated random UUID
    int64_t created_ms = 0;
    std::string wav_path;
    uint64_t duration_ms = 0;
    std::string transcript;
    std::vector<Segment> segments;
    std::string summary_md;
    std::string language;
    std::string status;
    std::string error;

    bool operator==(const Meeting&) const = default;
};

// The open connection to meetings.db. It has no mutex of its own: AppState's library lock
// serialises every use.
class Library {
public:
    explicit Library(sqlite3* connection) noexcept : db_(connection) {}
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    sqlite3* connection() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Opens (creating) meetings.db in the data folder and prepares its schema.
std::expected<Library, std::string> open_library(const std::filesystem::path& data_dir);

// --- On an open connection; the caller holds the library lock. ---

// "That meeting is no longer on this PC." when there is no such row (or the id is not of the
// UUID form); any other failure is the database's own text.
std::expected<Meeting, std::string> read_meeting(Library& library, std::string_view id);
std::expected<void, std::string> set_meeting_status(Library& library, std::string_view id,
                                                    std::string_view status, std::string_view error);
// Stores the results together and clears the error text.
std::expected<void, std::string> save_meeting_results(Library& library, std::string_view id,
                                                      std::string_view transcript,
                                                      const std::vector<Segment>& segments,
                                                      std::string_view summary_md, std::string_view status);
std::expected<void, std::string> update_meeting_language(Library& library, std::string_view id,
                                                         std::string_view language);
// The deletion statement of delete_meeting.
std::expected<void, std::string> delete_meeting_row(Library& library, std::string_view id);
// The meeting that names this recording, if any (the first stored, should there be more).
std::expected<std::optional<Meeting>, std::string> meeting_of_recording(Library& library,
                                                                       std::string_view wav_path);
// Stores a meeting as built, every field as given.
std::expected<void, std::string> store_new_meeting(Library& library, const Meeting& meeting);
// The listing without taking the lock: newest first; a non-blank query searches.
std::expected<std::vector<Meeting>, std::string> query_meetings(Library& library, std::string_view query);
// The same listing as the JSON text that list_meetings answers (an array of the meetings'
// JSON forms), written straight from the rows. With `pieces`, the meetings go out in arrays of
// some hundred kilobytes as they are written, and the answer holds those after the last piece.
std::expected<std::string, std::string> query_meetings_text(Library& library, std::string_view query,
                                                            const ArrayPieces* pieces = nullptr);

// --- Taking the library lock themselves ("Library lock failed." when it is broken). ---

// A new meeting with status "recorded" and the transcript-language setting as its language, not
// yet stored.
Meeting new_recorded_meeting(const std::filesystem::path& data_dir, std::string wav_path, uint64_t duration_ms);
// A new meeting with status "recorded" and the transcript-language setting as its language.
std::expected<Meeting, std::string> insert_meeting(AppState& state, const std::string& wav_path,
                                                   uint64_t duration_ms);
// What a new meeting's recording needs done in the same library-lock hold as the insert, so the
// program's exit (which takes that lock for good) sees the file either before or after, never
// between: `place` puts the recording in place and answers its path (an error stores nothing);
// `stored` runs once the row is stored, `not_stored` when the insert failed after `place`.
struct RecordingPlacement {
    std::function<std::expected<std::string, std::string>()> place = {};
    // A meeting that already names the placed file is answered (and `stored` run) instead of a
    // second one stored: a recording stored elsewhere meanwhile is listed once.
    bool answer_named = false;
    std::function<void()> stored = {};
    std::function<void()> not_stored = {};
};
std::expected<Meeting, std::string> insert_placed_meeting(AppState& state, uint64_t duration_ms,
                                                          const RecordingPlacement& placement);
std::expected<std::vector<Meeting>, std::string> list_meetings(AppState& state,
                                                               const std::optional<std::string>& query);
// list_meetings in its answer form, as JSON text.
std::expected<std::string, std::string> list_meetings_text(AppState& state, const std::optional<std::string>& query,
                                                           const ArrayPieces* pieces = nullptr);

struct MeetingExport {
    std::string filename;
    std::string text;
};
std::expected<MeetingExport, std::string> export_meeting(AppState& state, std::string_view id,
                                                         std::string_view format);

// --- Without a lock. ---

// A new random version-4 id, lower-case hyphenated.
std::string new_meeting_id();
// True for the 8-4-4-4-12 hexadecimal form; only such ids ever name a file.
bool is_meeting_id(std::string_view id);
// transcripts/<id>.md in the data folder; nullopt for an id that is not of the UUID form.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& data_dir, std::string_view id);

// The full-text expression for a trimmed, non-empty search text: each white-space separated
// piece, its double quotes removed, as one quoted phrase.
std::string fts_match_query(std::string_view text);

// Reads segments_json; any failure makes it an error (callers take the empty list).
std::expected<std::vector<Segment>, std::string> read_segments_json(std::string_view text);
// Appends the answer form of a stored segments_json: the stored text itself when it already is
// exactly that form, else what reading it gives (no segments when it is unreadable).
void append_segments_answer(std::string& out, std::string_view stored);
nlohmann::ordered_json write_segments_json(const std::vector<Segment>& segments);
// The compact text stored in segments_json.
std::string segments_json_text(const std::vector<Segment>& segments);

nlohmann::ordered_json write_meeting_json(const Meeting& meeting);
nlohmann::ordered_json write_meeting_json(Meeting&& meeting);
// A meeting-valued command's answer: the meeting's JSON form or the error text.
std::expected<nlohmann::ordered_json, std::string> respond_meeting(std::expected<Meeting, std::string> meeting);

inline constexpr std::string_view kMeetingUpdatedEvent = "meeting-updated";
// Sends one `meeting-updated` with the whole meeting: the Library shows it as it is now, and
// lists it when it is new.
void emit_meeting_updated(Shell& app, const Meeting& meeting);

// "md" or "txt" (exactly); any other format renders as Markdown.
std::string render_meeting_text(const Meeting& meeting, std::string_view format);
// Writes the Markdown rendering to transcripts/<id>.md through a temporary file and a rename, so
// the file holds the old rendering or the new one whole. Callers hold the library lock, so the
// program's exit, which takes that lock, never ends a write halfway. The error is the system's
// text.
std::expected<void, std::string> write_transcript_file(const std::filesystem::path& data_dir,
                                                       const Meeting& meeting);

// Removes `path` when it resolves to a regular file inside `root`; never fails.
void remove_file_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace pallorin
