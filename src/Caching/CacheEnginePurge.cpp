#include <algorithm>
#include <cinttypes>

#include "Caching/CacheEngine.h"
#include "Caching/SQLiteEngine.h"
#include "Common/PYXProfile.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kMaxRowsPerDeletion = 1600;

// Waits stand still while the machine sleeps, but records go on ageing.
constexpr int64_t kLongestWaitSeconds = 3600;

} // namespace

void CCacheEngine::updateRetention() {
    const uint16_t days = CPYXProfile::GetInstance().GetMaxDuration();
    m_retentionSeconds.reset();
    if (days != CPYXProfile::kNoLimit) {
        m_retentionSeconds = days * kSecondsPerDay;
    }
}

void CCacheEngine::refreshLimits() {
    updateRetention();
    m_store->SetLimits(CPYXProfile::GetInstance().GetMaxSize(), m_retentionSeconds.value_or(0));
    m_agePurgePending = false;
    m_sizePurgePending = m_store->IsPurgeOnSizeRequired();
    m_nextPurgeAttempt.reset();
    // A lower limit may be met by the rows but not by the file.
    m_store->defragmentIfRequired();
}

LV_STATUSCODE CCacheEngine::computeNextPurgeTime() {
    m_nextPurge.reset();
    if (!m_retentionSeconds) {
        return LV_SUCCESS;
    }
    std::optional<int64_t> oldest;
    const LV_STATUSCODE status = m_store->GetOldestTimeStamp(oldest);
    if (oldest) {
        m_nextPurge = std::min(*oldest, INT64_MAX - *m_retentionSeconds) + *m_retentionSeconds;
    }
    return status;
}

bool CCacheEngine::isAgePurgeDue() const {
    return m_nextPurge && *m_nextPurge <= m_clock.EpochSeconds();
}

uint32_t CCacheEngine::getPurgeTimeout() const {
    if (m_nextPurgeAttempt) {
        return millisecondsUntil(*m_nextPurgeAttempt);
    }
    if (!m_nextPurge) {
        return INFINITE;
    }
    const int64_t now = m_clock.EpochSeconds();
    return (std::clamp(*m_nextPurge, now, now + kLongestWaitSeconds) - now) * 1000;
}

// Takes one short step, so that records keep moving during a long purge. False when there was nothing to do.
bool CCacheEngine::purgeIfDue() {
    if (m_nextPurgeAttempt && m_clock.Now() < *m_nextPurgeAttempt) {
        return false;
    }
    m_nextPurgeAttempt.reset();
    LV_STATUSCODE status = computeNextPurgeTime();
    m_agePurgePending = m_agePurgePending || isAgePurgeDue();
    if (status == LV_SUCCESS) {
        if (!m_agePurgePending && !m_sizePurgePending) {
            return false;
        }
        status = deleteDelivered();
    }
    if (status == LV_SUCCESS && m_agePurgePending) {
        status = purgeByAge();
    }
    if (status == LV_SUCCESS && m_sizePurgePending) {
        status = purgeBySize();
    }
    if (status != LV_SUCCESS) {
        m_nextPurgeAttempt = m_clock.Now() + kRetryDelay;
    }
    reportPurged(m_purged.TakeIfDue(m_clock.Now()));
    return true;
}

LV_STATUSCODE CCacheEngine::purgeByAge() {
    uint32_t count = 0;
    const LV_STATUSCODE status = m_store->DeleteBasedOnDuration(count);
    if (status != LV_SUCCESS && status != LV_PARTIAL_SUCCESS) {
        LOG_ERROR("Failed to delete records with older data");
        return status;
    }
    m_purged.Add(count);
    m_agePurgePending = status == LV_PARTIAL_SUCCESS;
    m_sizePurgePending = m_store->IsPurgeOnSizeRequired();
    return LV_SUCCESS;
}

LV_STATUSCODE CCacheEngine::purgeBySize() {
    uint32_t count = m_sizePurgeRows;
    const LV_STATUSCODE status = clean_database(count);
    m_purged.Add(count);
    // The steps grow until they outrun the new rows, which may be much larger than the old ones.
    m_sizePurgeRows = m_sizePurgePending ? std::min(2 * m_sizePurgeRows, kMaxRowsPerDeletion) : kRowsPerDeletion;
    LOG_DEBUG(DEBUG_CACHE, LOGLEVEL_INFO, "Purging database records based on size");
    return status;
}

// Deletes the oldest rows: `count` of them, or all of `range`. `count` receives the number deleted.
LV_STATUSCODE CCacheEngine::clean_database(uint32_t& count, std::optional<IdRange> range) {
    const LV_STATUSCODE status = range ? m_store->DeleteEntry(count, m_sizePurgePending, range->from, range->to)
                                       : m_store->DeleteEntry(count, m_sizePurgePending);
    if (status != LV_SUCCESS) {
        LOG_WARNING("Unable to delete the records from the database that have already been pushed in the Cache Queue");
    }
    return status;
}

void CCacheEngine::reportPurged(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("%" PRIu64 " unsent records were purged to keep the cache within its limits", count);
    }
}
