#include "Caching/SQLiteEngine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <sqlite3.h>

#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/OwnFiles.h"

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr int kBusyTimeoutMs = 1000;
constexpr uint32_t kRowsPerBacklogTransaction = 200;
constexpr std::string_view kVersionKey = "VERSION";
constexpr const char* kMetadataNotCompiled = "Unable to compile the SQL statement.";

// SQLite writes through whatever stands at these names, a link included, and takes a file at the name of a write-ahead
// log for one, though the cache never keeps one. The data directory may have the wrong mode, so what another user
// could have put there makes way for an empty cache. Looked at without opening: closing a descriptor of the database
// would drop the locks that a connection of ours holds on it. False when it stays in the way.
bool removeWhatIsNotOurs(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return true;
    }
    const std::string objection = ObjectionTo(path, status, true, true);
    if (objection.empty()) {
        return true;
    }
    std::string told;
    const bool cleared = ClearName(path, status, told);
    LOG_ERROR("The cache file is refused, since %s. %s", objection.c_str(), told.c_str());
    return cleared;
}

// SQLite would create the file readable by all. Its journal takes the mode of the file.
LV_STATUSCODE createPrivateFile(const std::string& path) {
    if (!CSQLiteEngine::RemoveWhatIsNotOurs()) {
        return LV_FAILURE;
    }
    const UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
    if (!file && errno != EEXIST) {
        return errno == ENOSPC || errno == EDQUOT ? LV_NO_ROOM : LV_FAILURE;
    }
    if (chmod(path.c_str(), kOwnerOnly) != 0) {
        LOG_ERROR("Unable to change the file permission of database");
    }
    return LV_SUCCESS;
}

} // namespace

bool CSQLiteEngine::RemoveWhatIsNotOurs() {
    bool cleared = true;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        cleared = removeWhatIsNotOurs(PYXUtils::GetDatabasePath() + suffix) && cleared;
    }
    return cleared;
}

CSQLiteEngine::CSQLiteEngine(LV_STATUSCODE& status, bool createTables, Clock& clock)
    : m_clock(clock), m_reserve(PYXUtils::GetDatabasePath() + "-reserve") {
    status = StartSQLiteEngine(createTables);
}

LV_STATUSCODE CSQLiteEngine::StartSQLiteEngine(bool createTables) {
    LV_STATUSCODE status = m_connection == nullptr ? connectToDatabase(PYXUtils::GetDatabasePath()) : LV_SUCCESS;
    if (status == LV_SUCCESS && !m_configured) {
        status = configure();
    }
    if (status == LV_SUCCESS && createTables) {
        status = createTable();
    }
    if (status != LV_SUCCESS && status != LV_BUSY) {
        LOG_ERROR("Unable to start SQLite Engine");
    }
    return status;
}

bool CSQLiteEngine::IsDiskFull() const {
    return m_connection != nullptr && sqlite3_errcode(m_connection) == SQLITE_FULL;
}

LV_STATUSCODE CSQLiteEngine::connectToDatabase(const std::string& path) {
    LV_STATUSCODE status = createPrivateFile(path);
    if (status == LV_SUCCESS && sqlite3_open_v2(path.c_str(), &m_connection,
                                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        closeDatabase();
        status = LV_FAILURE;
    }
    // SQLite opens a file that cannot be written, such as an immutable one, for reading only. Rows could then neither
    // be added nor deleted once sent.
    if (status == LV_SUCCESS && sqlite3_db_readonly(m_connection, "main") == 1) {
        LOG_ERROR("The cache file %s can be read but not written", path.c_str());
        closeDatabase();
        status = LV_FAILURE;
    }
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to connect to database");
        return status;
    }
    // A backup or an administrator may be reading the file.
    sqlite3_busy_timeout(m_connection, kBusyTimeoutMs);
    m_reserve.Keep();
    return LV_SUCCESS;
}

// Rows pass through in order, so a small page cache will do. The copy that VACUUM makes must not be in memory; SQLite
// keeps it in a private file that has no name. The cache size needs the schema, which another process may be holding;
// a damaged database fails here and is found out later.
LV_STATUSCODE CSQLiteEngine::configure() {
    const LV_STATUSCODE status = executeStatement("PRAGMA temp_store=FILE; PRAGMA cache_size=-1024");
    m_configured = status != LV_BUSY;
    return status == LV_BUSY ? LV_BUSY : LV_SUCCESS;
}

void CSQLiteEngine::closeDatabase() {
    if (FlushRecordsToDatabase() == LV_DEFERRED) {
        executeStatement("ROLLBACK TRANSACTION");
        noticeRollback();
    }
    m_insert.reset();
    m_configured = false;
    if (sqlite3_close(std::exchange(m_connection, nullptr)) != SQLITE_OK) {
        LOG_ERROR("Failed to close the database connection");
    }
}

LV_STATUSCODE CSQLiteEngine::createTable() {
    const LV_STATUSCODE status = executeStatement(
        "CREATE TABLE IF NOT EXISTS PROCESS_DATA(ID INTEGER PRIMARY KEY AUTOINCREMENT,INFO BLOB NOT NULL,"
        "TIMESTAMP INTEGER NOT NULL);");
    if (status != LV_SUCCESS) {
        if (status != LV_BUSY) {
            LOG_ERROR("Unable to Create Table");
        }
        return status;
    }
    return CreateMetaDataTable();
}

LV_STATUSCODE CSQLiteEngine::CreateMetaDataTable() {
    const LV_STATUSCODE status =
        executeStatement("CREATE TABLE IF NOT EXISTS METADATA(PARAMETER TEXT PRIMARY KEY ,VALUE TEXT NOT NULL );");
    if (status != LV_SUCCESS && status != LV_BUSY) {
        LOG_ERROR("Unable to create MetaData Table");
    }
    return status;
}

LV_STATUSCODE CSQLiteEngine::deleteTable() {
    m_timestamps.reset();
    const LV_STATUSCODE status = executeStatement("DROP TABLE PROCESS_DATA");
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to delete/drop Table");
    }
    return status;
}

LV_STATUSCODE CSQLiteEngine::executeStatement(const char* sql) {
    return SQLiteStatus(sqlite3_exec(m_connection, sql, nullptr, nullptr, nullptr));
}

LV_STATUSCODE CSQLiteEngine::IsFreshDB(bool& fresh) {
    SQLiteStatement query(m_connection, "SELECT name FROM sqlite_master WHERE name = 'PROCESS_DATA' COLLATE NOCASE");
    fresh = !query.NextRow() && query.Status() == LV_SUCCESS;
    return query.Status();
}

LV_STATUSCODE CSQLiteEngine::FindFlaw(TableFlaw& flaw) {
    return FindTableFlaw(m_connection, flaw);
}

LV_STATUSCODE CSQLiteEngine::ReadDBSchemaVersion(uint32_t& version) {
    version = 0;
    std::string text;
    if (const LV_STATUSCODE status = readFromMetadataTable(kVersionKey, text); status != LV_SUCCESS) {
        if (status != LV_BUSY) {
            LOG_INFO("Failed to get version from metadata table");
        }
        return status;
    }
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < 0 || value > kSchemaVersion) {
        LOG_INFO("Invalid DB version value %lld found in the table.", value);
        value = kSchemaVersion + 1;
    }
    version = static_cast<uint32_t>(value);
    return LV_SUCCESS;
}

LV_STATUSCODE CSQLiteEngine::WriteDBSchemaVersion(uint32_t version) {
    return writeToMetadataTable(kVersionKey, std::to_string(version));
}

LV_STATUSCODE CSQLiteEngine::readFromMetadataTable(std::string_view key, std::string& value) {
    SQLiteStatement query(m_connection, "SELECT VALUE FROM METADATA WHERE PARAMETER=?", kMetadataNotCompiled);
    if (!query.Bind(key).NextRow()) {
        return query.Status() == LV_SUCCESS ? LV_NOT_FOUND : query.Status();
    }
    value = AsText(query.Blob(0));
    return LV_SUCCESS;
}

LV_STATUSCODE CSQLiteEngine::writeToMetadataTable(std::string_view key, std::string_view value) {
    SQLiteStatement statement(m_connection, "REPLACE INTO METADATA(PARAMETER,VALUE) VALUES(?,?)", kMetadataNotCompiled);
    return statement.Bind(key).Bind(value).Run();
}

LV_STATUSCODE CSQLiteEngine::WriteEntry(ByteView contents, int64_t timestamp, bool& purgeOnSize,
                                        std::optional<int64_t> id) {
    if (m_pendingInserts == 0 && executeStatement("BEGIN TRANSACTION") != LV_SUCCESS) {
        return LV_NO_ROOM;
    }
    if (m_pendingInserts % kRowsPerTransaction == 0) {
        purgeOnSize = IsPurgeOnSizeRequired();
    }
    if (!m_insert) {
        m_insert.emplace(m_connection, "INSERT INTO PROCESS_DATA(ID,INFO,TIMESTAMP) VALUES(?,?,?)");
    }
    if (m_insert->Bind(id).Bind(contents).Bind(timestamp).Run() != LV_SUCCESS) {
        // SQLite says that the disk is full, whatever room it has.
        const bool fullToSQLite = sqlite3_errcode(m_connection) == SQLITE_FULL;
        m_insert.reset();
        m_noIdLeftAbove = !id && fullToSQLite && isHighestIdTaken();
        if (m_pendingInserts == 0) {
            executeStatement("ROLLBACK TRANSACTION");
        } else {
            noticeRollback();
        }
        return LV_NO_ROOM;
    }
    if (m_timestamps) {
        m_timestamps->Add(sqlite3_last_insert_rowid(m_connection), timestamp);
    }
    const bool full = ++m_pendingInserts >= (m_backlog ? kRowsPerBacklogTransaction : kRowsPerTransaction);
    return full && FlushRecordsToDatabase() == LV_FAILURE ? LV_FAILURE : LV_SUCCESS;
}

LV_STATUSCODE CSQLiteEngine::FlushRecordsToDatabase() {
    if (m_pendingInserts == 0 || executeStatement("END TRANSACTION") == LV_SUCCESS) {
        m_pendingInserts = 0;
        return LV_SUCCESS;
    }
    LOG_WARNING("Unable to flush records to the database.");
    return noticeRollback() ? LV_FAILURE : LV_DEFERRED;
}

// The table numbers its rows from the highest ID that it has ever given, so a row with the highest ID may be gone.
bool CSQLiteEngine::isHighestIdTaken() {
    SQLiteStatement query(m_connection,
                          "SELECT MAX(IFNULL((SELECT MAX(ID) FROM PROCESS_DATA), 0),"
                          " IFNULL((SELECT SEQ FROM SQLITE_SEQUENCE WHERE NAME = 'PROCESS_DATA'), 0))");
    return query.NextRow() && query.Integer(0) == INT64_MAX;
}

// On a full or failing disk SQLite may end the transaction by itself.
bool CSQLiteEngine::noticeRollback() {
    if (sqlite3_get_autocommit(m_connection) == 0) {
        return false;
    }
    LOG_ERROR("%u records were lost because their transaction was rolled back", std::exchange(m_pendingInserts, 0));
    m_timestamps.reset();
    return true;
}

LV_STATUSCODE CSQLiteEngine::ReadEntry(uint32_t count, size_t room, RowBatch& batch, IdRange range) {
    batch.Clear();
    if (count == 0 || range.to < range.from) {
        return LV_INVALID_ARGUMENT;
    }
    SQLiteStatement query(m_connection,
                          "SELECT ID, INFO FROM PROCESS_DATA WHERE ID >= ? AND ID <= ? ORDER BY ID LIMIT ?");
    query.Bind(range.from).Bind(range.to).Bind(count);
    while (query.NextRow()) {
        const ByteView contents = query.Blob(1);
        if (const size_t needed = batch.bytes.size() + contents.size(); needed > room) {
            LOG_ERROR("Insufficient memory.Only partial write was successful memory needed=%zu", needed);
            return LV_SUCCESS;
        }
        batch.rows.push_back({query.Integer(0), batch.bytes.size(), contents.size()});
        batch.bytes.insert(batch.bytes.end(), contents.begin(), contents.end());
    }
    if (query.Status() == LV_SUCCESS && batch.rows.empty()) {
        LOG_ERROR("Database Empty");
        return LV_EMPTY;
    }
    return query.Status();
}

LV_STATUSCODE CSQLiteEngine::ReadSingleEntry(int64_t id, Bytes& contents) {
    SQLiteStatement query(m_connection, "SELECT INFO FROM PROCESS_DATA WHERE ID=?");
    if (!query.Bind(id).NextRow()) {
        return query.Status() == LV_SUCCESS ? LV_NOT_FOUND : query.Status();
    }
    const ByteView stored = query.Blob(0);
    contents.assign(stored.begin(), stored.end());
    return LV_SUCCESS;
}

LV_STATUSCODE CSQLiteEngine::UpdateSingleEntry(int64_t id, ByteView contents) {
    return SQLiteStatement(m_connection, "UPDATE PROCESS_DATA SET INFO=? WHERE ID=?").Bind(contents).Bind(id).Run();
}

LV_STATUSCODE CSQLiteEngine::totalRecords(uint32_t& count, int32_t limit, int32_t offset) {
    // All of them are counted also in a table without the column ID, so that its discard can say how many went.
    SQLiteStatement query(m_connection, limit > 0
                                            ? "SELECT COUNT(*) FROM (SELECT ID FROM PROCESS_DATA LIMIT ? OFFSET ?)"
                                            : "SELECT COUNT(*) FROM PROCESS_DATA");
    if (limit > 0) {
        query.Bind(limit).Bind(offset);
    }
    count = query.NextRow() ? static_cast<uint32_t>(query.Integer(0)) : UINT32_MAX;
    return query.Status();
}

bool CSQLiteEngine::IsEmpty() {
    uint32_t count = 0;
    if (totalRecords(count, 1) != LV_SUCCESS) {
        LOG_ERROR("Unable to get the total number of records");
    }
    return count == 0;
}

LV_STATUSCODE CSQLiteEngine::GetMinValue(Column column, std::optional<int64_t>& value, IdRange range) {
    SQLiteStatement query(m_connection,
                          column == Column::ID
                              ? "SELECT MIN(ID) FROM PROCESS_DATA WHERE ID >= ? AND ID <= ?"
                              : "SELECT MIN(CAST(TIMESTAMP AS INTEGER)) FROM PROCESS_DATA WHERE ID >= ? AND ID <= ?");
    value = query.Bind(range.from).Bind(range.to).NextRow() ? query.OptionalInteger(0) : std::nullopt;
    return query.Status();
}
