#include <algorithm>
#include <array>

#include "Agent/PYXFlowObject.h"
#include "Caching/CacheEngine.h"
#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Caching/SQLiteEngine.h"
#include "Common/InterfaceInfo.h"
#include "Platform/Runtime/Logger.h"

namespace {

// Under a steady stream the queue runs empty after every record, and each commit waits for the disk several times.
constexpr auto kIdleCommitInterval = std::chrono::milliseconds(50);

template <typename Record>
LV_STATUSCODE serialize(const Record& record, Bytes& bytes) {
    uint32_t size = record.GetSerializedSize();
    bytes.resize(size);
    return record.Serialize(bytes, size);
}

// A signal that this thread took may have been meant for the exporter.
template <typename Queue>
void signalAgain(Queue& queue) {
    if (!queue.IsEmpty()) {
        queue.NotEmptyEvent().Set();
    }
}

} // namespace

LV_STATUSCODE CCacheEngine::onCaching() {
    LOG_INFO("Caching flow information");
    refreshLimits();
    m_nextKeyAttempt = {};
    const std::array events{&m_shutdown,
                            &m_profileChanged,
                            &m_statusChanged,
                            &m_replayQueue.NotEmptyEvent(),
                            &m_interfaceQueue.NotEmptyEvent(),
                            &m_flowQueue.NotEmptyEvent()};
    LV_STATUSCODE status = LV_SUCCESS;
    for (uint32_t timeout = 0; status == LV_SUCCESS && !m_stop;) {
        const uint32_t event = m_clock.WaitForAny(events, std::exchange(timeout, 0));
        if (event == EVENT_SHUTDOWN) {
            LOG_INFO("Shutdown signaled. Shutting down Pumping");
            m_stop = true;
        } else if (event == WAIT_FAILED) {
            LOG_ERROR("WaitForMultipleObjects failed (code: %d). Shutting down Caching", -1);
            status = LV_FAILURE;
        } else if (event == EVENT_PROFILE_CHANGED) {
            refreshLimits();
        } else if (m_exporting) {
            m_statusChanged.Set();
            break;
        } else {
            status = cacheNextRecords(timeout);
        }
    }
    signalAgain(m_replayQueue);
    signalAgain(m_interfaceQueue);
    signalAgain(m_flowQueue);
    m_store->FlushRecordsToDatabase();
    return status;
}

// Looks at every queue, whichever event came, and takes so little that events and purges get their turn under load.
// Sets `timeout` when there is nothing more to do for now.
LV_STATUSCODE CCacheEngine::cacheNextRecords(uint32_t& timeout) {
    if (const LV_STATUSCODE status = storeQueues(CSQLiteEngine::kRowsPerTransaction); status != LV_SUCCESS) {
        return status;
    }
    if (purgeIfDue() || !m_flowQueue.IsEmpty()) {
        return LV_SUCCESS;
    }
    if (m_store->HasPendingInserts() && m_clock.Now() >= m_nextIdleCommit) {
        if (m_store->FlushRecordsToDatabase() == LV_FAILURE) {
            return LV_FAILURE;
        }
        m_nextIdleCommit = m_clock.Now() + kIdleCommitInterval;
    }
    timeout = m_store->HasPendingInserts() ? millisecondsUntil(m_nextIdleCommit) : getPurgeTimeout();
    return LV_SUCCESS;
}

// Interfaces go before the flows that refer to them.
LV_STATUSCODE CCacheEngine::storeQueues(size_t maxFlows) {
    LV_STATUSCODE status = storeReplayQueue();
    if (status == LV_SUCCESS) {
        status = storeFrom(m_interfaceQueue, m_interfaceQueue.Size());
    }
    return status == LV_SUCCESS ? storeFrom(m_flowQueue, maxFlows) : status;
}

template <typename Record>
LV_STATUSCODE CCacheEngine::storeFrom(CBoundedQueue<std::shared_ptr<Record>>& queue, size_t maxRecords) {
    LV_STATUSCODE status = LV_SUCCESS;
    std::shared_ptr<Record> record;
    for (size_t taken = 0; status == LV_SUCCESS && taken < maxRecords && queue.Pop(record) == LV_SUCCESS; ++taken) {
        status = storeRecord(*record);
        if (status == LV_NO_ROOM) {
            // It waits with the records behind it until the table takes rows again.
            queue.PutBack(record);
            if (m_store->NoIdIsLeftAbove()) {
                LOG_ERROR("No row IDs are left above the newest cached record, so %zu record(s) wait in memory",
                          queue.Size());
            }
        }
    }
    return status;
}

// These records were next in line, so they get IDs below those of all rows. The newest is written first: whatever a
// failure leaves in the queue then still belongs ahead of the table. A record that was read from the table is still
// there, since it has not been delivered.
LV_STATUSCODE CCacheEngine::storeReplayQueue() {
    if (m_replayQueue.IsEmpty()) {
        return LV_SUCCESS;
    }
    collectDelivered();
    std::optional<int64_t> lowestId;
    if (deleteDelivered() != LV_SUCCESS || m_store->GetMinValue(CSQLiteEngine::Column::ID, lowestId) != LV_SUCCESS) {
        return LV_FAILURE;
    }
    std::vector<std::shared_ptr<PYXObject>> records;
    for (std::shared_ptr<PYXObject> record; m_replayQueue.Pop(record) == LV_SUCCESS;) {
        if (!record->cacheRow) {
            records.push_back(record);
        }
    }
    int64_t id = lowestId.value_or(std::ssize(records) + 1);
    LV_STATUSCODE status = LV_SUCCESS;
    if (id < INT64_MIN + std::ssize(records)) {
        LOG_ERROR("No row IDs are left below the oldest cached record, so %zu record(s) wait in memory",
                  records.size());
        status = LV_NO_ROOM;
    }
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const bool tried = status == LV_SUCCESS;
        if (tried) {
            status = storeRecord(**record, --id);
        }
        // One that the table took and then lost with its transaction has been counted.
        if (!tried || status == LV_NO_ROOM) {
            m_replayQueue.PutBack(*record);
        }
    }
    return status;
}

// Fails only when the database does, with LV_NO_ROOM when the record is not in the table; a record that cannot be
// encoded is logged and dropped.
LV_STATUSCODE CCacheEngine::storeRecord(const PYXObject& record, std::optional<int64_t> id) {
    if (!encodeRecord(record)) {
        return LV_SUCCESS;
    }
    if (m_clock.Now() >= m_nextKeyAttempt) {
        m_nextKeyAttempt = m_clock.Now() + kRetryDelay;
        storeKey();
    }
    m_store->SetBacklog(!m_flowQueue.IsEmpty());
    const int64_t endSeconds =
        record.GetObjectType() == OBJECT_TYPE_FLOW ? static_cast<const PYXFlowObject&>(record).endSeconds : 0;
    const LV_STATUSCODE status =
        m_store->WriteEntry(m_work, endSeconds != 0 ? endSeconds : m_clock.EpochSeconds(), m_sizePurgePending, id);
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to write record to the database, error code - %d", status);
    }
    return status;
}

bool CCacheEngine::encodeRecord(const PYXObject& record) {
    const bool isFlow = record.GetObjectType() == OBJECT_TYPE_FLOW;
    LV_STATUSCODE status = isFlow ? serialize(static_cast<const PYXFlowObject&>(record), m_work)
                                  : serialize(static_cast<const InterfaceInfo&>(record), m_work);
    if (status != LV_SUCCESS) {
        LOG_ERROR(isFlow ? "Unable to serialize the flow data, error code - %d"
                         : "Unable to serialize the interface data, error code - %d",
                  status);
        return false;
    }
    status = m_plugins->ProcessForward(m_work);
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to construct data, so dropping the record, error code - %d", status);
    }
    return status == LV_SUCCESS;
}

// Does nothing unless the key could not be written when it was made.
void CCacheEngine::storeKey() {
    if (m_obfuscation->StoreKey() != LV_SUCCESS) {
        LOG_ERROR("The cache key is not on disk, so the cached records cannot be read after a restart");
    }
}

void CCacheEngine::storeRemainingRecords() {
    LV_STATUSCODE status = m_store && m_databaseChecked ? prepareDatabase() : LV_NOT_INITIALIZED;
    if (status == LV_SUCCESS) {
        collectDelivered();
        deleteDelivered();
        status = storeQueues(m_flowQueue.Size());
        if (!m_store->IsEmpty()) {
            storeKey();
        }
    }
    const size_t left = m_replayQueue.Size() + m_interfaceQueue.Size() + m_flowQueue.Size();
    if (status != LV_SUCCESS && left > 0) {
        LOG_ERROR("%zu queued records could not be cached before stopping", left);
    }
}
