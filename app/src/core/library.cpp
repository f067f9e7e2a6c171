/*
 * Keeps the meetings in an SQLite file in the data folder, with an FTS5 index over transcripts and
 * summaries kept in step by triggers. open_library opens the connection, creates the schema and
 * fills a newly made index. The single-meeting functions each prepare one statement, bind text to
 * its numbered parameters and step it once. A listing runs inside one read transaction: a first
 * statement orders the rowids, and a second reads each row by rowid, either into a Meeting or
 * straight into JSON text, which can go out in pieces. The AppState functions take state.db's lock
 * and then call the Library functions.
 */
#include "core/library.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/app_state.hpp"
#include "core/file_replace.hpp"
#include "core/json_text.hpp"
#include "core/settings.hpp"
#include "core/sqlite.hpp"
#include "common/unicode_space.hpp"

namespace pallorin {
namespace {

constexpr const char* kDatabaseFile = "meetings.db";
// A statement that meets a lock held by another connection retries for up to five seconds before
// it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs on every open; IF NOT EXISTS makes it repeatable. status is the one text column with no
// default, so every insert has to supply it.
constexpr const char* kSchemaBatch = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    created_ms INTEGER NOT NULL,
    wav_path TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    transcript TEXT NOT NULL DEFAULT '',
    segments_json TEXT NOT NULL DEFAULT '[]',
    summary_md TEXT NOT NULL DEFAULT '',
    language TEXT NOT NULL DEFAULT 'en',
    status TEXT NOT NULL,
    error TEXT NOT NULL DEFAULT ''
);
)sql";

// An external-content index: it keeps only the index and reads the texts from meetings by rowid.
// The 'delete' commands must carry exactly the old texts that were indexed, which is why the
// triggers pass old.transcript and old.summary_md. The update trigger fires on every update,
// including a change of status alone.
constexpr const char* kFullTextBatch = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5(
    transcript, summary_md, content='meetings', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS meetings_ai AFTER INSERT ON meetings BEGIN
    INSERT INTO meetings_fts(rowid, transcript, summary_md)
    VALUES (new.rowid, new.transcript, new.summary_md);
END;
CREATE TRIGGER IF NOT EXISTS meetings_ad AFTER DELETE ON meetings BEGIN
    INSERT INTO meetings_fts(meetings_fts, rowid, transcript, summary_md)
    VALUES ('delete', old.rowid, old.transcript, old.summary_md);
END;
CREATE TRIGGER IF NOT EXISTS meetings_au AFTER UPDATE ON meetings BEGIN
    INSERT INTO meetings_fts(meetings_fts, rowid, transcript, summary_md)
    VALUES ('delete', old.rowid, old.transcript, old.summary_md);
    INSERT INTO meetings_fts(rowid, transcript, summary_md)
    VALUES (new.rowid, new.transcript, new.summary_md);
END;
)sql";

// Checked before kFullTextBatch runs, because after the batch the table always exists.
constexpr const char* kFullTextExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meetings_fts'";
constexpr const char* kAnyMeeting = "SELECT 1 FROM meetings LIMIT 1";
// The 'rebuild' command reindexes every row of the content table.
constexpr const char* kRebuildFullText = "INSERT INTO meetings_fts(meetings_fts) VALUES ('rebuild')";

// Columns in table order. kColumnNames and read_row rely on the same order, indices 0 to 9.
constexpr const char* kSelectMeetingById =
    "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error "
    "FROM meetings WHERE id = ?1";
constexpr const char* kInsertMeeting =
    "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, "
    "language, status, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// Parameters in the order status, error, id, which is the order set_meeting_status passes them to
// run_update.
constexpr const char* kUpdateStatus = "UPDATE meetings SET status = ?1, error = ?2 WHERE id = ?3";
// The error text bound as ?5 is always "" from save_meeting_results, so saving results clears an
// earlier error.
constexpr const char* kSaveResults =
    "UPDATE meetings SET transcript = ?1, segments_json = ?2, summary_md = ?3, status = ?4, error = ?5 "
    "WHERE id = ?6";
constexpr const char* kUpdateLanguage = "UPDATE meetings SET language = ?1 WHERE id = ?2";
constexpr const char* kDeleteMeeting = "DELETE FROM meetings WHERE id = ?1";
// wav_path is not unique; ordering by rowid picks the row inserted first.
constexpr const char* kMeetingOfRecording =
    "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error "
    "FROM meetings WHERE wav_path = ?1 ORDER BY rowid LIMIT 1";

// A listing first orders the rowids of the meetings it lists, then reads their rows one by one:
// ordering whole rows would copy every transcript through SQLite's sorter, and, past its memory,
// through a temporary file. Ties in created_ms keep the order of insertion, newest first.
constexpr const char* kListAll = "SELECT rowid FROM meetings ORDER BY created_ms DESC, rowid DESC";
// MATCH on the table's name searches both indexed columns. The join brings in created_ms from
// meetings for the order.
constexpr const char* kListMatching =
    "SELECT m.rowid FROM meetings m JOIN meetings_fts f ON m.rowid = f.rowid "
    "WHERE meetings_fts MATCH ?1 "
    "ORDER BY m.created_ms DESC, m.rowid DESC";
// Without the index: the text as written, '%', '_' and '\' in it taken literally.
constexpr const char* kListLike =
    "SELECT rowid FROM meetings "
    "WHERE transcript LIKE ?1 ESCAPE '\\' OR summary_md LIKE ?1 ESCAPE '\\' "
    "ORDER BY created_ms DESC, rowid DESC";
// A rowid that gives no row is passed over in visit_listed_rows.
constexpr const char* kSelectMeetingByRowid =
    "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error "
    "FROM meetings WHERE rowid = ?1";
// Both steps of a listing read one snapshot of the library.
constexpr const char* kBeginRead = "BEGIN";
// Ends the read transaction that kBeginRead opened.
constexpr const char* kEndRead = "COMMIT";

// Entry i names column i of every meeting SELECT; used only to build error texts.
constexpr const char* kColumnNames[] = {"id",         "created_ms",    "wav_path", "duration_ms",
                                        "transcript", "segments_json", "summary_md", "language",
                                        "status",     "error"};

constexpr const char* kSkippedRow = "Skipping a meeting the library couldn't read: ";
// A long listing goes to the page in pieces about this long, each on its way while the next is
// written.
constexpr size_t kListingPiece = 512 << 10;
// The most room a search listing reserves: 16 MiB.
constexpr size_t kMaxSearchRoom = 16 << 20;

std::string with_cause(const char* prefix, const std::string& cause) { return std::string(prefix) + cause; }

constexpr const char* kSaveFailed = "Couldn't save the meeting: ";

// Names SQLite's storage class for an error text; NULL, and any other code, reads as "null".
const char* kind_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "a text";
        case SQLITE_BLOB: return "a blob";
        default: return "null";
    }
}

// For example, column_problem(3, SQLITE_TEXT, "an integer") gives "the column duration_ms (index
// 3) holds a text where an integer belongs". index must be 0 to 9.
std::string column_problem(int index, int type, const char* wanted) {
    return std::string("the column ") + kColumnNames[index] + " (index " + std::to_string(index) + ") holds " +
           kind_name(type) + " where " + wanted + " belongs";
}

// Strict: an integer stored in a text column is an error, not a conversion. The text is fetched
// before its byte count, so the count refers to that text, and the view stays valid only until the
// statement steps, resets or is finalized.
std::expected<std::string_view, std::string> text_column(sqlite3_stmt* stmt, int index) {
    int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_TEXT) return std::unexpected(column_problem(index, type, "a text"));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

// Strict as well: a real number such as 1.5 is refused rather than truncated.
std::expected<int64_t, std::string> integer_column(sqlite3_stmt* stmt, int index) {
    int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_INTEGER) return std::unexpected(column_problem(index, type, "an integer"));
    return sqlite3_column_int64(stmt, index);
}

// One row's columns, checked, still in the statement's own memory: valid until it steps on.
struct RowView {
    std::string_view id;
    int64_t created_ms = 0;
    std::string_view wav_path;
    // Unsigned. read_row refuses negative values, so its cast from int64_t is exact.
    uint64_t duration_ms = 0;
    std::string_view transcript;
    std::string_view segments_json;
    std::string_view summary_md;
    std::string_view language;
    std::string_view status;
    std::string_view error;
};

// The ten columns in table order.
std::expected<RowView, std::string> read_row(sqlite3_stmt* stmt) {
    RowView row;
    // Member pointers indexed by column. The nullptr entries are the two integer columns, read
    // after the loop.
    std::string_view RowView::*const kTexts[] = {&RowView::id,         nullptr,
                                                 &RowView::wav_path,   nullptr,
                                                 &RowView::transcript, &RowView::segments_json,
                                                 &RowView::summary_md, &RowView::language,
                                                 &RowView::status,     &RowView::error};
    // Ten columns; the first one that fails ends the read with its error.
    for (int index = 0; index < 10; ++index) {
        if (kTexts[index] == nullptr) continue;
        auto text = text_column(stmt, index);
        if (!text) return std::unexpected(text.error());
        row.*kTexts[index] = *text;
    }
    // created_ms is taken as it is, negative values included.
    auto created = integer_column(stmt, 1);
    if (!created) return std::unexpected(created.error());
    row.created_ms = *created;
    auto duration = integer_column(stmt, 3);
    if (!duration) return std::unexpected(duration.error());
    // For example, a stored -5 gives "the column duration_ms (index 3) holds -5, out of range for
    // a duration".
    if (*duration < 0) {
        return std::unexpected(std::string("the column duration_ms (index 3) holds ") + std::to_string(*duration) +
                               ", out of range for a duration");
    }
    row.duration_ms = static_cast<uint64_t>(*duration);
    return row;
}

// Unreadable segments make the list empty; the rest of the meeting is read as usual.
std::expected<Meeting, std::string> meeting_from_row(sqlite3_stmt* stmt) {
    auto row = read_row(stmt);
    if (!row) return std::unexpected(row.error());
    // Every view is copied into an owned string here, before the statement can step again.
    Meeting meeting{std::string(row->id),         row->created_ms,           std::string(row->wav_path),
                    row->duration_ms,             std::string(row->transcript), {},
                    std::string(row->summary_md), std::string(row->language), std::string(row->status),
                    std::string(row->error)};
    // When read_segments_json fails, segments stays the empty list set above.
    if (auto segments = read_segments_json(row->segments_json)) meeting.segments = std::move(*segments);
    return meeting;
}

// The row in the JSON form of write_meeting_json, appended to `out` without a Meeting in
// between: the texts go from the statement's memory straight into the answer.
void append_row_json(std::string& out, const RowView& row) {
    // Field names and order follow write_meeting_json, so both kinds of listing give the same
    // JSON.
    out += "{\"id\":";
    append_json_string(out, row.id);
    out += ",\"createdMs\":";
    append_json_integer(out, row.created_ms);
    out += ",\"wavPath\":";
    append_json_string(out, row.wav_path);
    out += ",\"durationMs\":";
    append_json_integer(out, row.duration_ms);
    out += ",\"transcript\":";
    append_json_string(out, row.transcript);
    out += ",\"segments\":";
    // The stored segments text goes through append_segments_answer rather than straight into the
    // output.
    append_segments_answer(out, row.segments_json);
    out += ",\"summaryMd\":";
    append_json_string(out, row.summary_md);
    out += ",\"language\":";
    append_json_string(out, row.language);
    out += ",\"status\":";
    append_json_string(out, row.status);
    out += ",\"error\":";
    append_json_string(out, row.error);
    out += '}';
}

void report_skipped_row(const std::string& error) {
    // The line is built as one string, then written and flushed at once.
    std::string line = kSkippedRow + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Room for a listing's text. The whole library holds about as much text as its file (every text
// once, and the index); growing the text as it is written would copy it again at every step, and
// room that is never written to costs nothing. A search lists a part of it: its room is bounded,
// since a block past the bound would come fresh from the system for every keystroke, where a
// smaller one is used again from one search to the next.
size_t listing_room(sqlite3* db, std::string_view query) {
    // An in-memory or temporary database has no file name; it gets 0, and nothing is reserved.
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return 0;
    std::error_code error;
    const auto size = static_cast<size_t>(std::filesystem::file_size(file, error));
    if (error) return 0;
    // For example, a 40 MiB file reserves 40 MiB for a blank query and 16 MiB for a search.
    return trim_unicode_white_space(query).empty() ? size : std::min(size, kMaxSearchRoom);
}

// One read transaction, ended when it goes out of scope. Without one each statement reads the
// library as it is at that moment.
class ReadTransaction {
public:
    // When BEGIN fails, db_ is null, nothing is committed, and each statement of the listing reads
    // the library as it is at that moment.
    explicit ReadTransaction(sqlite3* db) : db_(exec_batch(db, kBeginRead) ? db : nullptr) {}
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction() {
        // The destructor cannot report a failed COMMIT, so its result is dropped.
        if (db_ != nullptr) (void)exec_batch(db_, kEndRead);
    }

private:
    sqlite3* db_;
};

// The two statements of a listing: the order of the rows, and the reading of one row.
struct Listing {
    Statement order;
    Statement row;
};

// Hands every listed row, in the listing's order, to `visit` as a statement positioned on it.
// A failure while stepping is reported on standard error and ends the listing with what was
// read so far.
template <class Visit>
void visit_listed_rows(Listing& listing, Visit&& visit) {
    // Every rowid is gathered before any row is read, so the order statement's sort is finished
    // before the row statement starts. A failed step keeps the rowids gathered so far.
    std::vector<int64_t> rowids;
    while (true) {
        int rc = listing.order.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            report_skipped_row(listing.order.error_text());
            break;
        }
        rowids.push_back(sqlite3_column_int64(listing.order.get(), 0));
    }
    for (int64_t rowid : rowids) {
        // The reset is needed before the statement is bound and stepped again; on the first pass
        // it resets a fresh statement.
        sqlite3_reset(listing.row.get());
        if (auto bound = listing.row.bind_int64(1, rowid); !bound) {
            report_skipped_row(bound.error());
            return;
        }
        int rc = listing.row.step();
        // No row for this rowid: passed over without a report.
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) {
            report_skipped_row(listing.row.error_text());
            return;
        }
        // visit must not keep views past its return, because the next reset invalidates them.
        visit(listing.row.get());
    }
}

// Reads every listed row; unreadable rows are skipped with a line on standard error.
template <class Read, class Keep>
void collect_rows(Listing& listing, Read&& read, Keep&& keep) {
    // A row that read cannot decode is reported and skipped, and the listing goes on; a failed
    // step ends it.
    visit_listed_rows(listing, [&](sqlite3_stmt* stmt) {
        auto item = read(stmt);
        if (!item) {
            report_skipped_row(item.error());
            return;
        }
        keep(std::move(*item));
    });
}

// Byte by byte: UTF-8 continuation bytes never equal these ASCII signs, so they pass through
// unchanged. For example, 50%_off becomes %50\%\_off%, which matches the text anywhere, with '\'
// as the ESCAPE given in kListLike.
std::string like_pattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Chooses the order for the query: everything, the full-text search, or, without an index, the
// LIKE form. Only a failure to prepare or bind the chosen statements is an error.
std::expected<Statement, std::string> order_statement(sqlite3* db, std::string_view query) {
    // A query that is only white space lists everything.
    const std::string_view text = trim_unicode_white_space(query);
    if (text.empty()) return Statement::prepare(db, kListAll);
    // When the index table is missing, or preparing or binding fails, the listing falls back to
    // LIKE. A failure that shows only while stepping ends the listing in visit_listed_rows
    // instead.
    if (auto stmt = Statement::prepare(db, kListMatching); stmt && stmt->bind_text(1, fts_match_query(text))) {
        return stmt;
    }
    auto stmt = Statement::prepare(db, kListLike);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, like_pattern(text)); !bound) return std::unexpected(bound.error());
    return stmt;
}

// Both statements are prepared before any stepping, so a failure here gives an error instead of a
// partial listing.
std::expected<Listing, std::string> prepare_listing(sqlite3* db, std::string_view query) {
    auto order = order_statement(db, query);
    if (!order) return std::unexpected(order.error());
    auto row = Statement::prepare(db, kSelectMeetingByRowid);
    if (!row) return std::unexpected(row.error());
    return Listing{std::move(*order), std::move(*row)};
}

// A failure to prepare or to step counts as no row.
bool has_row(sqlite3* db, const char* sql) {
    auto stmt = Statement::prepare(db, sql);
    return stmt && stmt->step() == SQLITE_ROW;
}

// A full-text index made on a library that already holds meetings starts empty: fill it.
void prepare_full_text(sqlite3* db) {
    bool existed = has_row(db, kFullTextExists);
    if (!exec_batch(db, kFullTextBatch)) return;
    // Rebuilds only when this batch created the index and the table already held meetings.
    // Failures here are dropped: the library still opens, and searches fall back to LIKE.
    if (!existed && has_row(db, kAnyMeeting)) (void)exec_batch(db, kRebuildFullText);
}

// Each value is bound as text to ?1, ?2 and so on, in list order, so the list must follow the
// SQL's parameter numbers. The prefix goes on every failure. Nothing here checks how many rows
// changed.
std::expected<void, std::string> run_update(Library& library, const char* sql,
                                            std::initializer_list<std::string_view> values,
                                            const char* error_prefix) {
    auto stmt = Statement::prepare(library.connection(), sql);
    if (!stmt) return std::unexpected(with_cause(error_prefix, stmt.error()));
    int index = 1;
    for (auto value : values) {
        if (auto bound = stmt->bind_text(index++, value); !bound) {
            return std::unexpected(with_cause(error_prefix, bound.error()));
        }
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(with_cause(error_prefix, ran.error()));
    return {};
}

}  // namespace

// The moved-from Library holds null, and sqlite3_close_v2 on null does nothing.
Library::Library(Library&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // Closes its own connection before taking the other one. The self-move check keeps the
        // connection from being closed while it is still held.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Library::~Library() { sqlite3_close_v2(db_); }

std::expected<Library, std::string> open_library(const std::filesystem::path& data_dir) {
    constexpr const char* kOpenFailed = "Couldn't open the meeting library: ";
    const std::filesystem::path file = data_dir / kDatabaseFile;
    sqlite3* db = nullptr;
    // NOMUTEX: SQLite itself does not serialise this connection, so callers rely on AppState's
    // lock.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle can be set even when the open fails, so it is closed here.
        std::string error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(with_cause(kOpenFailed, error));
    }
    // Wrapped at once, so every early return below closes the connection through the destructor.
    Library library(db);
    // With extended result codes, error codes and texts can tell apart the finer causes, such as
    // the different kinds of busy.
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
        return std::unexpected(with_cause(kOpenFailed, sqlite3_errmsg(db)));
    }
    // A schema failure fails the open; prepare_full_text's failures do not.
    if (auto schema = exec_batch(db, kSchemaBatch); !schema) {
        return std::unexpected(with_cause("Couldn't prepare the meeting library: ", schema.error()));
    }
    prepare_full_text(db);
    return library;
}

std::expected<Meeting, std::string> read_meeting(Library& library, std::string_view id) {
    // An id not in UUID form is answered as gone without a query.
    if (!is_meeting_id(id)) return std::unexpected(std::string(kMeetingGone));
    auto stmt = Statement::prepare(library.connection(), kSelectMeetingById);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(bound.error());
    int rc = stmt->step();
    // No row gives the same kMeetingGone text as a malformed id.
    if (rc == SQLITE_DONE) return std::unexpected(std::string(kMeetingGone));
    if (rc != SQLITE_ROW) return std::unexpected(stmt->error_text());
    return meeting_from_row(stmt->get());
}

std::expected<void, std::string> set_meeting_status(Library& library, std::string_view id, std::string_view status,
                                                    std::string_view error) {
    return run_update(library, kUpdateStatus, {status, error, id}, "Couldn't update the meeting: ");
}

std::expected<void, std::string> save_meeting_results(Library& library, std::string_view id,
                                                      std::string_view transcript,
                                                      const std::vector<Segment>& segments,
                                                      std::string_view summary_md, std::string_view status) {
    // The segments are turned into compact JSON text before binding. The "" below clears the error
    // column.
    const std::string segments_text = segments_json_text(segments);
    return run_update(library, kSaveResults, {transcript, segments_text, summary_md, status, "", id},
                      "Couldn't update the meeting: ");
}

std::expected<void, std::string> update_meeting_language(Library& library, std::string_view id,
                                                         std::string_view language) {
    return run_update(library, kUpdateLanguage, {language, id}, "Couldn't update the meeting language: ");
}

std::expected<void, std::string> delete_meeting_row(Library& library, std::string_view id) {
    return run_update(library, kDeleteMeeting, {id}, "Couldn't delete the meeting: ");
}

std::expected<std::optional<Meeting>, std::string> meeting_of_recording(Library& library,
                                                                       std::string_view wav_path) {
    auto stmt = Statement::prepare(library.connection(), kMeetingOfRecording);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, wav_path); !bound) return std::unexpected(bound.error());
    const int rc = stmt->step();
    // No such recording is a success with nullopt, not an error.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(stmt->error_text());
    auto meeting = meeting_from_row(stmt->get());
    if (!meeting) return std::unexpected(meeting.error());
    return std::move(*meeting);
}

std::expected<void, std::string> store_new_meeting(Library& library, const Meeting& meeting) {
    // The column is a signed 64-bit integer: a larger duration would come back negative, and a
    // row that cannot be read back could never be listed, opened or deleted.
    if (meeting.duration_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected(with_cause(kSaveFailed, "the duration of " + std::to_string(meeting.duration_ms) +
                                                           " ms is more than the library can store"));
    }
    auto stmt = Statement::prepare(library.connection(), kInsertMeeting);
    if (!stmt) return std::unexpected(with_cause(kSaveFailed, stmt.error()));
    const std::string segments_text = segments_json_text(meeting.segments);
    // An array's braced initialisers run left to right, so every bind happens in column order
    // before any is checked, and the loop reports the first failure.
    std::expected<void, std::string> bound[] = {
        stmt->bind_text(1, meeting.id),
        stmt->bind_int64(2, meeting.created_ms),
        stmt->bind_text(3, meeting.wav_path),
        stmt->bind_int64(4, static_cast<int64_t>(meeting.duration_ms)),
        stmt->bind_text(5, meeting.transcript),
        stmt->bind_text(6, segments_text),
        stmt->bind_text(7, meeting.summary_md),
        stmt->bind_text(8, meeting.language),
        stmt->bind_text(9, meeting.status),
        stmt->bind_text(10, meeting.error),
    };
    for (const auto& result : bound) {
        if (!result) return std::unexpected(with_cause(kSaveFailed, result.error()));
    }
    // A duplicate id breaks the PRIMARY KEY, and the constraint error comes back with kSaveFailed
    // in front.
    if (auto ran = stmt->run(); !ran) return std::unexpected(with_cause(kSaveFailed, ran.error()));
    return {};
}

std::expected<std::vector<Meeting>, std::string> query_meetings(Library& library, std::string_view query) {
    sqlite3* db = library.connection();
    // Declared before the listing, so the listing's statements are finalized before the
    // destructor's COMMIT.
    ReadTransaction snapshot(db);
    auto listing = prepare_listing(db, query);
    if (!listing) return std::unexpected(listing.error());
    std::vector<Meeting> meetings;
    collect_rows(*listing, meeting_from_row, [&](Meeting&& meeting) { meetings.push_back(std::move(meeting)); });
    return meetings;
}

std::expected<std::string, std::string> query_meetings_text(Library& library, std::string_view query,
                                                            const ArrayPieces* pieces) {
    sqlite3* db = library.connection();
    ReadTransaction snapshot(db);
    auto listing = prepare_listing(db, query);
    if (!listing) return std::unexpected(listing.error());
    // With pieces the room is 512 KiB + 128 KiB = 640 KiB, which leaves space for the row that
    // crosses the piece size and the closing bracket. Without pieces it is listing_room's
    // estimate.
    const size_t room = pieces != nullptr ? kListingPiece + kListingPiece / 4 : listing_room(db, query);
    std::string text;
    text.reserve(room);
    text += '[';
    collect_rows(*listing, read_row, [&](const RowView& row) {
        // A size above 1 means a row already follows the '[', so a comma goes before every row but
        // the first of each piece.
        if (text.size() > 1) text += ',';
        append_row_json(text, row);
        // For example, with 200 KiB rows, the third row takes the text past 512 KiB, and a piece
        // of three rows goes out.
        if (pieces == nullptr || text.size() < kListingPiece) return;
        // Each piece is a complete JSON array.
        text += ']';
        (*pieces)(std::move(text));
        // Cleared and reserved again, because a moved-from string's contents and capacity are not
        // specified.
        text.clear();
        text.reserve(room);
        text += '[';
    });
    // The answer holds the rows after the last piece: "[]" when nothing is listed, or when the
    // last piece ended exactly at the final row.
    text += ']';
    return text;
}

Meeting new_recorded_meeting(const std::filesystem::path& data_dir, std::string wav_path, uint64_t duration_ms) {
    // The settings are read from the data folder on each call.
    const Settings settings = load_settings(data_dir);
    Meeting meeting;
    meeting.id = new_meeting_id();
    // Wall-clock milliseconds since the epoch. If the clock is set back, a new meeting can sort
    // below older ones.
    meeting.created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    meeting.wav_path = std::move(wav_path);
    meeting.duration_ms = duration_ms;
    meeting.language = settings.transcript_language;
    meeting.status = kStatusRecorded;
    return meeting;
}

std::expected<Meeting, std::string> insert_placed_meeting(AppState& state, uint64_t duration_ms,
                                                          const RecordingPlacement& placement) {
    // Built before the lock is taken, so reading the settings does not hold it. The path stays
    // empty until place answers.
    Meeting meeting = new_recorded_meeting(state.data_dir, {}, duration_ms);
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    // place runs under the lock. If it fails, nothing is stored and neither callback runs.
    auto placed = placement.place();
    if (!placed) return std::unexpected(placed.error());
    meeting.wav_path = std::move(*placed);
    if (placement.answer_named) {
        auto named = meeting_of_recording(**library, meeting.wav_path);
        // A failed lookup ends with the save prefix, and neither callback runs.
        if (!named) return std::unexpected(with_cause(kSaveFailed, named.error()));
        if (*named) {
            if (placement.stored) placement.stored();
            // The stored meeting is answered, and the freshly built id is dropped.
            return std::move(**named);
        }
    }
    // The file's name goes to the disk before a row names it (its bytes the caller has flushed).
    // A folder that refuses is no reason to lose the meeting: the journal keeps the name anyway.
    (void)sync_folder_entries(std::filesystem::path(meeting.wav_path).parent_path());
    if (auto stored = store_new_meeting(**library, meeting); !stored) {
        // not_stored runs only when the insert fails after place succeeded.
        if (placement.not_stored) placement.not_stored();
        return std::unexpected(stored.error());
    }
    if (placement.stored) placement.stored();
    return meeting;
}

std::expected<Meeting, std::string> insert_meeting(AppState& state, const std::string& wav_path,
                                                   uint64_t duration_ms) {
    // place just answers the given path. answer_named stays false and there are no callbacks.
    return insert_placed_meeting(state, duration_ms,
                                 {.place = [&]() -> std::expected<std::string, std::string> { return wav_path; }});
}

std::expected<std::vector<Meeting>, std::string> list_meetings(AppState& state,
                                                               const std::optional<std::string>& query) {
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    // A missing query becomes an empty one, which lists everything.
    return query_meetings(**library, query.value_or(std::string()));
}

std::expected<std::string, std::string> list_meetings_text(AppState& state, const std::optional<std::string>& query,
                                                           const ArrayPieces* pieces) {
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    return query_meetings_text(**library, query.value_or(std::string()), pieces);
}

std::expected<MeetingExport, std::string> export_meeting(AppState& state, std::string_view id,
                                                         std::string_view format) {
    auto library = state.db.lock();
    if (!library) return std::unexpected(library.error());
    auto meeting = read_meeting(**library, id);
    if (!meeting) return std::unexpected(meeting.error());
    // Only exactly "txt" gives a text export. Anything else is Markdown, named for example
    // pallorin-<id>.md.
    const std::string extension = format == "txt" ? "txt" : "md";
    return MeetingExport{"pallorin-" + meeting->id + "." + extension, render_meeting_text(*meeting, extension)};
}

}  // namespace pallorin
