#pragma once
// The little of SQLite's C interface the library needs, each resource with an owner.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pallorin {

// One prepared statement: prepare, bind ?1…?N, step, finalize on destruction.
class Statement {
public:
    // The error is the database's own text.
    static std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    std::expected<void, std::string> bind_text(int index, std::string_view value);
    std::expected<void, std::string> bind_int64(int index, int64_t value);

    // SQLITE_ROW, SQLITE_DONE or an error code (whose text is error_text()).
    int step();
    std::string error_text() const;
    // Runs a statement that yields no rows to its end.
    std::expected<void, std::string> run();

    sqlite3_stmt* get() const { return stmt_; }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs a batch of statements; the error is the database's own text.
std::expected<void, std::string> exec_batch(sqlite3* db, const char* sql);

}  // namespace pallorin
