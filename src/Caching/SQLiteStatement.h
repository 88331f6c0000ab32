#pragma once

#include <optional>
#include <string_view>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"

struct sqlite3;
struct sqlite3_stmt;

// Of an SQLite result code. LV_BUSY when another connection holds the database: only the caller knows whether that is
// worth a wait.
LV_STATUSCODE SQLiteStatus(int result);

// A prepared statement that logs its own failures, but for LV_BUSY, which is its caller's to report. Once one call has
// failed every later one does nothing, so a query is a plain list of calls with one Status() after it. It must not
// outlive its connection.
class SQLiteStatement {
public:
    SQLiteStatement(sqlite3* connection, const char* sql,
                    const char* complaint = "Unable to compile the SQL statement");
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;
    ~SQLiteStatement();

    // Each fills the next parameter. No number is NULL; bytes and texts are not copied.
    SQLiteStatement& Bind(std::optional<int64_t> number);
    SQLiteStatement& Bind(ByteView bytes);
    SQLiteStatement& Bind(std::string_view text);

    // False after the last row and on failure.
    bool NextRow();

    // For a statement without rows, which can then be bound and run again.
    LV_STATUSCODE Run();

    // Of the current row.
    std::optional<int64_t> OptionalInteger(int column) const;
    int64_t Integer(int column) const;
    ByteView Blob(int column) const;

    LV_STATUSCODE Status() const { return m_status; }

private:
    SQLiteStatement& checkBinding(int result, const char* complaint);
    void noteFailure(int result, const char* complaint);

    sqlite3_stmt* m_statement = nullptr;
    int m_bound = 0;
    LV_STATUSCODE m_status = LV_SUCCESS;
};
