/*
 * Deletes cached rows by count, ID range or age, and has the file shrunk when that pays. Both ways
 * of deleting end in deleteRows, which first flushes the pending inserts and afterwards brings the
 * timestamp index and the ID counter in line with the rows that are left. The size limit is held
 * against the pages in use, so deleting rows can satisfy it while the file keeps its length;
 * VACUUM then gives the free pages back. The deletion counter and the time of the next attempt
 * help to decide when that runs.
 */
#include <cinttypes>
#include <utility>

#include <sqlite3.h>

#include "Caching/SQLiteEngine.h"
#include "Common/PYXProfile.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// The purge starts this far below the configured size, since rows keep arriving until it has run.
constexpr int64_t kHeadroomBytes = 512000;

// Rows that are about to expire go too, so that purges are minutes apart.
constexpr int64_t kAgeMarginSeconds = 300;

constexpr uint64_t kDeletionsBeforeVacuum = 1001;
constexpr int64_t kQuickVacuumBytes = 2 * kMegabyte;
constexpr auto kVacuumRetryDelay = std::chrono::minutes(10);

} // namespace

void CSQLiteEngine::SetLimits(uint32_t megabytes, uint32_t retentionSeconds) {
    m_byteLimit.reset();
    if (megabytes != CPYXProfile::kNoLimit) {
        // The product is 64 bits wide because kMegabyte is. For 10 megabytes the limit becomes
        // 10485760 - 512000 = 9973760 bytes.
        m_byteLimit = megabytes * kMegabyte - kHeadroomBytes;
    }
    m_retentionSeconds = retentionSeconds;
}

LV_STATUSCODE CSQLiteEngine::GetOldestTimeStamp(std::optional<int64_t>& timestamp) {
    const LV_STATUSCODE status = buildTimestampIndex();
    // A failed build leaves no index, so the caller gets no timestamp together with the error.
    timestamp = m_timestamps ? m_timestamps->Oldest() : std::nullopt;
    return status;
}

LV_STATUSCODE CSQLiteEngine::buildTimestampIndex() {
    if (m_timestamps) {
        return LV_SUCCESS;
    }
    // Filled aside and stored only after the whole table was read: an index that lacks rows would
    // hide expired ones from the purge.
    TimestampIndex index;
    SQLiteStatement query(m_connection, "SELECT ID, TIMESTAMP FROM PROCESS_DATA");
    while (query.NextRow()) {
        index.Add(query.Integer(0), query.Integer(1));
    }
    if (query.Status() == LV_SUCCESS) {
        m_timestamps = std::move(index);
    } else {
        LOG_ERROR("Failed to fetch oldest timestamp from db");
    }
    return query.Status();
}

LV_STATUSCODE CSQLiteEngine::DeleteEntry(uint32_t& count, bool& purgeOnSize, std::optional<int64_t> fromId,
                                         std::optional<int64_t> toId) {
    // `count` is the request on entry and the result on return, so it is zeroed before any path
    // that deletes nothing.
    const uint32_t wanted = std::exchange(count, 0);
    IdRange range{fromId.value_or(INT64_MIN), toId.value_or(INT64_MAX)};
    LV_STATUSCODE status = LV_SUCCESS;
    // A count of zero is accepted only with both ends given, where the range alone decides.
    if (range.to < range.from || (wanted == 0 && !(fromId && toId))) {
        status = LV_INVALID_ARGUMENT;
    } else if (!fromId && !toId) {
        status = findOldestRows(wanted, range);
    } else if (fromId && wanted > 0 && toId != range.from + wanted - 1) {
        // A given `toId` wins over the count. From 5 with a count of 3, a `toId` of 7 matches (5 +
        // 3 - 1) and skips this branch, 9 deletes 5 to 9, and none gives 5 to 7.
        range.to = toId.value_or(range.from + wanted - 1);
        LOG_WARNING("The number of records does not match the range. Proceeding with ID between %" PRId64
                    " and %" PRId64,
                    range.from, range.to);
    }
    if (status == LV_SUCCESS) {
        status = deleteRows(range, std::nullopt, count);
    }
    // Goes by the flag as the caller passed it; the refresh below happens even when the deletion
    // failed.
    if (status == LV_SUCCESS && purgeOnSize) {
        defragmentIfRequired();
    }
    purgeOnSize = IsPurgeOnSizeRequired();
    return status;
}

// Leaves the range open at its end when the table has fewer rows.
LV_STATUSCODE CSQLiteEngine::findOldestRows(uint32_t count, IdRange& range) {
    SQLiteStatement query(m_connection, "SELECT ID FROM PROCESS_DATA ORDER BY ID LIMIT 1 OFFSET ?");
    // Skipping `count` - 1 rows copes with gaps: for IDs 3, 7 and 9 and a count of 2 the range
    // ends at 7. `count` must be at least 1, which DeleteEntry ensures.
    if (query.Bind(count - 1).NextRow()) {
        range.to = query.Integer(0);
    }
    return query.Status();
}

LV_STATUSCODE CSQLiteEngine::DeleteBasedOnDuration(uint32_t& count) {
    count = 0;
    // At 10000 with a retention of 3600 the cut-off is 6700, so a row stamped 6699 goes when it is
    // 3301 seconds old.
    const int64_t cutOff = m_clock.EpochSeconds() - m_retentionSeconds + kAgeMarginSeconds;
    // Asked again after the deletion, which changes the index and may even drop it.
    const auto nextBlock = [&] { return m_timestamps ? m_timestamps->FirstBlockOlderThan(cutOff) : std::nullopt; };
    LV_STATUSCODE status = buildTimestampIndex();
    if (const std::optional<IdRange> block = nextBlock()) {
        status = deleteRows(*block, cutOff, count);
    }
    if (status != LV_SUCCESS) {
        return status;
    }
    if (nextBlock()) {
        return LV_PARTIAL_SUCCESS;
    }
    defragmentIfRequired();
    LOG_DEBUG(DEBUG_CACHE, LOGLEVEL_INFO, "Purging database records based on duration");
    return LV_SUCCESS;
}

LV_STATUSCODE CSQLiteEngine::deleteRows(IdRange range, std::optional<int64_t> olderThan, uint32_t& count) {
    // Inside the insert transaction, a later rollback would bring the rows back.
    if (FlushRecordsToDatabase() == LV_DEFERRED) {
        return LV_FAILURE;
    }
    // A delete has to write as well, so on a full disk it gets one more try if the reserve could
    // be released.
    if (deleteRange(range, olderThan, count) != LV_SUCCESS &&
        (sqlite3_errcode(m_connection) != SQLITE_FULL || !m_reserve.Release() ||
         deleteRange(range, olderThan, count) != LV_SUCCESS)) {
        return LV_FAILURE;
    }
    m_reserve.Keep();
    m_deletionsSinceVacuum += count;
    updateTimestampIndex(range);
    // The result is ignored, since rows left in the table are no error here.
    resetKeyId();
    return LV_SUCCESS;
}

LV_STATUSCODE CSQLiteEngine::deleteRange(IdRange range, std::optional<int64_t> olderThan, uint32_t& count) {
    // The cast reads a damaged timestamp as the index does, which would otherwise name the same block for ever.
    SQLiteStatement statement(m_connection,
                              "DELETE FROM PROCESS_DATA WHERE ID >= ?1 AND ID <= ?2 AND "
                              "(?3 IS NULL OR CAST(TIMESTAMP AS INTEGER) < ?3)");
    const LV_STATUSCODE status = statement.Bind(range.from).Bind(range.to).Bind(olderThan).Run();
    // SQLite keeps the count of the last statement that completed, so after a failure it would be
    // that of an earlier one.
    count = status == LV_SUCCESS ? static_cast<uint32_t>(sqlite3_changes(m_connection)) : 0;
    return status;
}

void CSQLiteEngine::updateTimestampIndex(IdRange deleted) {
    if (!m_timestamps) {
        return;
    }
    for (const IdRange block : m_timestamps->BlocksTouching(deleted)) {
        // Deleting a block's oldest row raises its minimum, so each block touched is queried
        // again; no value means that it is empty. If a query fails the whole index goes, and
        // buildTimestampIndex reads the table again when next called.
        std::optional<int64_t> oldest;
        if (GetMinValue(Column::TIMESTAMP, oldest, block) != LV_SUCCESS) {
            m_timestamps.reset();
            return;
        }
        m_timestamps->Update(block, oldest);
    }
}

LV_STATUSCODE CSQLiteEngine::resetKeyId() {
    // LV_FAILURE may just mean that rows remain, in which case the counter must go on from where
    // it is.
    if (!IsEmpty()) {
        return LV_FAILURE;
    }
    const LV_STATUSCODE status = executeStatement("DELETE FROM SQLITE_SEQUENCE WHERE NAME = 'PROCESS_DATA'");
    if (status != LV_SUCCESS) {
        LOG_WARNING("Unable to reset the primary key id value to zero");
    }
    return status;
}

std::optional<CSQLiteEngine::Usage> CSQLiteEngine::measureUsage() {
    const auto ask = [this](const char* pragma) {
        SQLiteStatement query(m_connection, pragma);
        return query.NextRow() ? query.OptionalInteger(0) : std::nullopt;
    };
    const std::optional<int64_t> pages = ask("PRAGMA page_count");
    const std::optional<int64_t> freePages = ask("PRAGMA freelist_count");
    const std::optional<int64_t> pageSize = ask("PRAGMA page_size");
    if (!pages || !freePages || !pageSize) {
        LOG_WARNING("Unable to fetch the database file size");
        return std::nullopt;
    }
    // With 1000 pages of 4096 bytes, 400 of them free, the file has 4096000 bytes and 2457600 are
    // in use.
    return Usage{*pages * *pageSize, (*pages - *freePages) * *pageSize};
}

bool CSQLiteEngine::IsPurgeOnSizeRequired() {
    if (!m_byteLimit) {
        return false;
    }
    const std::optional<Usage> usage = measureUsage();
    // With an empty table a purge would find nothing to delete, however many pages are in use.
    return usage && usage->usedBytes >= *m_byteLimit && !IsEmpty();
}

// VACUUM copies every row while the queues fill up, so it runs only when the file has to shrink, because the limit was
// lowered, or when it frees much and has little to copy.
bool CSQLiteEngine::isVacuumWorthwhile() {
    const std::optional<Usage> usage = measureUsage();
    if (!usage) {
        return false;
    }
    // Adding the headroom back compares the file with the configured size itself. Above that,
    // VACUUM waits until the pages in use are below the limit, as it cannot remove rows.
    if (m_byteLimit && usage->fileBytes > *m_byteLimit + kHeadroomBytes) {
        return usage->usedBytes < *m_byteLimit;
    }
    // A file of 5 MB with 1.5 MB in use qualifies after 1001 deletions; with 2.5 MB in use it does
    // not, being over kQuickVacuumBytes.
    return m_deletionsSinceVacuum >= kDeletionsBeforeVacuum && usage->usedBytes <= kQuickVacuumBytes &&
           usage->usedBytes <= usage->fileBytes / 2;
}

void CSQLiteEngine::defragmentIfRequired() {
    if (m_clock.Now() < m_nextVacuumAttempt || !isVacuumWorthwhile()) {
        return;
    }
    if (DefragDB() == LV_SUCCESS) {
        LOG_DEBUG(DEBUG_CACHE, LOGLEVEL_INFO, "Defragmentation of cache successful.");
    } else {
        m_nextVacuumAttempt = m_clock.Now() + kVacuumRetryDelay;
    }
}

LV_STATUSCODE CSQLiteEngine::DefragDB() {
    // VACUUM fails inside an open transaction. If the flush leaves one open, the statement below
    // reports the failure.
    FlushRecordsToDatabase();
    if (executeStatement("VACUUM") != LV_SUCCESS) {
        // Read before another call on the connection can replace it.
        const int error = sqlite3_errcode(m_connection);
        LOG_ERROR("Unable to update/reduce cache file size as database was not cleaned efficiently");
        return error == SQLITE_CORRUPT || error == SQLITE_NOTADB ? LV_INVALID_ARGUMENT : LV_FAILURE;
    }
    m_deletionsSinceVacuum = 0;
    return LV_SUCCESS;
}
