/*
 * Takes one SQL statement through prepare, bind, step and finalize while carrying a single status
 * along. The first failure sets that status and stays: checkBinding passes over later errors and
 * NextRow no longer steps, so what is logged is the cause and not its consequences. Parameters are
 * filled in order by a counter that Run sets back.
 */
#include "Caching/SQLiteStatement.h"

#include <sqlite3.h>

#include "Platform/Runtime/Logger.h"

// The low byte is the primary code, so extended codes are covered: 517 (SQLITE_BUSY_SNAPSHOT) &
// 0xFF is 5, SQLITE_BUSY. SQLITE_ROW and SQLITE_DONE would come out as LV_FAILURE, so NextRow
// sorts them out first.
LV_STATUSCODE SQLiteStatus(int result) {
    switch (result & 0xFF) {
    case SQLITE_OK:
        return LV_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return LV_BUSY;
    default:
        return LV_FAILURE;
    }
}

SQLiteStatement::SQLiteStatement(sqlite3* connection, const char* sql, const char* complaint) {
    if (const int result = sqlite3_prepare_v2(connection, sql, -1, &m_statement, nullptr); result != SQLITE_OK) {
        noteFailure(result, complaint);
    }
}

SQLiteStatement::~SQLiteStatement() {
    // Finalizing null, as after a failed prepare, does nothing and gives SQLITE_OK.
    if (sqlite3_finalize(m_statement) != SQLITE_OK) {
        LOG_WARNING("Unable to delete the prepared statement");
    }
}

SQLiteStatement& SQLiteStatement::Bind(std::optional<int64_t> number) {
    // SQLite counts parameters from 1, hence the increment before use.
    ++m_bound;
    return checkBinding(
        number ? sqlite3_bind_int64(m_statement, m_bound, *number) : sqlite3_bind_null(m_statement, m_bound),
        "Unable to bind the integer to the above compiled statement");
}

SQLiteStatement& SQLiteStatement::Bind(ByteView bytes) {
    // With SQLITE_STATIC SQLite reads the caller's buffer while stepping, so it must stay alive
    // and unchanged until then.
    return checkBinding(sqlite3_bind_blob64(m_statement, ++m_bound, bytes.data(), bytes.size(), SQLITE_STATIC),
                        "Unable to bind the binary data to the above compiled statement");
}

SQLiteStatement& SQLiteStatement::Bind(std::string_view text) {
    return checkBinding(
        sqlite3_bind_text64(m_statement, ++m_bound, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
        "Unable to bind the text to the above compiled statement");
}

SQLiteStatement& SQLiteStatement::checkBinding(int result, const char* complaint) {
    if (m_status == LV_SUCCESS && result != SQLITE_OK) {
        noteFailure(result, complaint);
    }
    return *this;
}

void SQLiteStatement::noteFailure(int result, const char* complaint) {
    m_status = SQLiteStatus(result);
    if (m_status != LV_BUSY) {
        LOG_ERROR("%s", complaint);
    }
}

bool SQLiteStatement::NextRow() {
    if (m_status != LV_SUCCESS) {
        return false;
    }
    const int result = sqlite3_step(m_statement);
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        m_status = SQLiteStatus(result);
        if (m_status != LV_BUSY) {
            LOG_ERROR("Execution failed due to - %s", sqlite3_errmsg(sqlite3_db_handle(m_statement)));
        }
    }
    return result == SQLITE_ROW;
}

LV_STATUSCODE SQLiteStatement::Run() {
    NextRow();
    // Without the reset, SQLite would refuse new bindings. m_status is kept, so a statement that
    // has failed does not run again.
    sqlite3_reset(m_statement);
    m_bound = 0;
    return Status();
}

std::optional<int64_t> SQLiteStatement::OptionalInteger(int column) const {
    // An aggregate such as MIN over no rows gives one row holding NULL, which Integer would read
    // as 0.
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return Integer(column);
}

int64_t SQLiteStatement::Integer(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

ByteView SQLiteStatement::Blob(int column) const {
    // The pointer is fetched before the size because fetching it may convert the value. The view
    // holds only until the next step, reset or finalize.
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
    return {bytes, static_cast<size_t>(sqlite3_column_bytes(m_statement, column))};
}
