#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Caching/DiskReserve.h"
#include "Caching/SQLiteStatement.h"
#include "Caching/TableShape.h"
#include "Caching/TimestampIndex.h"
#include "Common/Clock.h"

inline constexpr uint32_t kSchemaVersion = 30;

// Rows in ID order, with their contents back to back in one buffer, and the reader's place among them.
struct RowBatch {
    struct Row {
        int64_t id;
        size_t offset;
        size_t size;
    };

    bool IsUsedUp() const { return next == rows.size(); }
    ByteView Contents(const Row& row) const { return ByteView(bytes).subspan(row.offset, row.size); }

    void Clear() {
        bytes.clear();
        rows.clear();
        next = 0;
    }

    Bytes bytes;
    std::vector<Row> rows;
    size_t next = 0;
};

// The cache database: one row for each record, the lowest ID the oldest. IDs may have gaps, may be zero or negative,
// and restart at 1 when the table runs empty. Belongs to the cache engine's thread.
class CSQLiteEngine {
public:
    enum class Column { ID, TIMESTAMP };

    static constexpr uint32_t kRowsPerTransaction = 20;

    // `status` is that of StartSQLiteEngine.
    CSQLiteEngine(LV_STATUSCODE& status, bool createTables, Clock& clock = Clock::System());
    ~CSQLiteEngine() { closeDatabase(); }

    // May be called again. LV_NO_ROOM when the disk is too full to create the file.
    //
    // LV_BUSY, from this and from the operations that look at the tables and the version, says that another process
    // holds the database. Nothing is logged then: it tells nothing about the contents, and the caller decides whether
    // to wait.
    LV_STATUSCODE StartSQLiteEngine(bool createTables);
    bool IsConnected() const { return m_connection != nullptr; }
    // Clears the names of the database and of the files that SQLite makes beside it of what is not ours, which is
    // logged. False when something stays in the way.
    static bool RemoveWhatIsNotOurs();
    // Whether SQLite found no room for what failed last.
    bool IsDiskFull() const;
    LV_STATUSCODE CreateMetaDataTable();
    LV_STATUSCODE deleteTable();
    LV_STATUSCODE executeStatement(const char* sql);
    // Fresh when nothing in the schema has the name of the table of records.
    LV_STATUSCODE IsFreshDB(bool& fresh);

    LV_STATUSCODE FindFlaw(TableFlaw& flaw);

    // A stored version that is too high or negative reads as kSchemaVersion + 1.
    LV_STATUSCODE ReadDBSchemaVersion(uint32_t& version);
    LV_STATUSCODE WriteDBSchemaVersion(uint32_t version);

    // Appends a row, or gives it `id`. The row is safe only when its transaction is full or has been flushed.
    // `purgeOnSize` is refreshed every kRowsPerTransaction rows. LV_NO_ROOM when the row was not added, as on a full
    // disk, or when a row has the highest ID and so no ID is left for another; LV_FAILURE when it was added and then
    // lost with its transaction, which is logged.
    LV_STATUSCODE WriteEntry(ByteView contents, int64_t timestamp, bool& purgeOnSize, std::optional<int64_t> id = {});
    // Whether the last row that WriteEntry did not add found no ID above the newest row.
    bool NoIdIsLeftAbove() const { return m_noIdLeftAbove; }

    // While more rows are waiting, a transaction takes several times as many. A slow disk could not keep up otherwise.
    void SetBacklog(bool waiting) { m_backlog = waiting; }

    // LV_DEFERRED when the transaction stays open for another try; LV_FAILURE when its rows are lost.
    LV_STATUSCODE FlushRecordsToDatabase();
    bool HasPendingInserts() const { return m_pendingInserts > 0; }

    // The oldest rows of `range`: at most `count`, and only as many as fit in `room` bytes, which may be none.
    // LV_EMPTY when the range has no rows.
    LV_STATUSCODE ReadEntry(uint32_t count, size_t room, RowBatch& batch, IdRange range = {});
    LV_STATUSCODE ReadSingleEntry(int64_t id, Bytes& contents);
    LV_STATUSCODE UpdateSingleEntry(int64_t id, ByteView contents);

    // Counting without a limit reads the whole table.
    LV_STATUSCODE totalRecords(uint32_t& count, int32_t limit = 0, int32_t offset = 0);
    bool IsEmpty();

    // Both give no value when there is no row.
    LV_STATUSCODE GetMinValue(Column column, std::optional<int64_t>& value, IdRange range = {});
    LV_STATUSCODE GetOldestTimeStamp(std::optional<int64_t>& timestamp);

    // Deletes the `count` oldest rows, `count` IDs beginning with `fromId`, or all rows from `fromId` to `toId`;
    // `count` receives the number deleted. With `purgeOnSize` set the file may be shrunk; the flag is refreshed.
    LV_STATUSCODE DeleteEntry(uint32_t& count, bool& purgeOnSize, std::optional<int64_t> fromId = {},
                              std::optional<int64_t> toId = {});

    // Deletes a bounded share of the rows that have outlived the retention or are about to; `count` receives their
    // number. LV_PARTIAL_SUCCESS while there are more.
    LV_STATUSCODE DeleteBasedOnDuration(uint32_t& count);

    void SetLimits(uint32_t megabytes, uint32_t retentionSeconds);

    // Goes by the pages in use: new rows fill the free ones before the file grows.
    bool IsPurgeOnSizeRequired();

    // LV_INVALID_ARGUMENT when the database is damaged; after any other failure it is as good as before.
    LV_STATUSCODE DefragDB();
    void defragmentIfRequired();

private:
    struct Usage {
        int64_t fileBytes;
        int64_t usedBytes;
    };

    LV_STATUSCODE connectToDatabase(const std::string& path);
    LV_STATUSCODE configure();
    void closeDatabase();
    LV_STATUSCODE createTable();
    LV_STATUSCODE readFromMetadataTable(std::string_view key, std::string& value);
    LV_STATUSCODE writeToMetadataTable(std::string_view key, std::string_view value);
    bool noticeRollback();
    bool isHighestIdTaken();

    LV_STATUSCODE buildTimestampIndex();
    LV_STATUSCODE findOldestRows(uint32_t count, IdRange& range);
    LV_STATUSCODE deleteRows(IdRange range, std::optional<int64_t> olderThan, uint32_t& count);
    LV_STATUSCODE deleteRange(IdRange range, std::optional<int64_t> olderThan, uint32_t& count);
    void updateTimestampIndex(IdRange deleted);
    LV_STATUSCODE resetKeyId();
    std::optional<Usage> measureUsage();
    bool isVacuumWorthwhile();

    Clock& m_clock;
    DiskReserve m_reserve;
    sqlite3* m_connection = nullptr;
    bool m_configured = false;
    std::optional<SQLiteStatement> m_insert;
    uint32_t m_pendingInserts = 0;
    bool m_noIdLeftAbove = false;
    bool m_backlog = false;
    std::optional<int64_t> m_byteLimit;
    uint32_t m_retentionSeconds = 0;
    std::optional<TimestampIndex> m_timestamps; // Built when age is first asked about.
    uint64_t m_deletionsSinceVacuum = 0;
    Clock::TimePoint m_nextVacuumAttempt;
};
