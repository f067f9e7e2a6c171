/*
 * Wraps a prepared SQLite statement so that whatever handle it holds is finalized once, by its
 * destructor. prepare builds the statement. A move hands the handle over and leaves a null behind.
 * Binding, stepping and run report failures as the connection's own error text, read through the
 * database handle kept beside the statement. exec_batch does the same for a batch of SQL run
 * without a row callback.
 */
#include "core/sqlite.hpp"

#include <utility>

namespace pallorin {

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied before anything else because sqlite3_errmsg's text belongs to the
        // connection, and later calls may overwrite it.
        std::string error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(error));
    }
    return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this check a self-move would finalize the handle and then take it back as a dangling
    // pointer.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::expected<void, std::string> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string_view's bytes need not outlive
    // this call.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return {};
}

std::expected<void, std::string> Statement::bind_int64(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return {};
}

int Statement::step() { return sqlite3_step(stmt_); }

std::string Statement::error_text() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> Statement::run() {
    int rc;
    // Any rows are stepped past and discarded; only the final code decides success.
    while ((rc = step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_text());
    return {};
}

std::expected<void, std::string> exec_batch(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // When sqlite3_exec leaves no message, the connection's text is used; sqlite3_free on a null
    // pointer does nothing.
    std::string error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

}  // namespace pallorin
