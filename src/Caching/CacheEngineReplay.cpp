#include <array>

#include "Agent/PYXFlowObject.h"
#include "Caching/CacheEngine.h"
#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Caching/SQLiteEngine.h"
#include "Common/InterfaceInfo.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint32_t kBatchRows = 100;
constexpr size_t kBatchBytes = 150000;

template <typename Record>
std::shared_ptr<PYXObject> deserialize(ByteView bytes) {
    auto record = std::make_shared<Record>();
    return record->Deserialize(bytes) == LV_SUCCESS ? record : nullptr;
}

} // namespace

LV_STATUSCODE CCacheEngine::onExporting() {
    refreshLimits();
    if (m_store->IsEmpty()) {
        return LV_SUCCESS;
    }
    LOG_INFO("Sending out cached flow information");
    if (m_replayQueue.IsFull()) {
        LOG_ERROR("Cache Queue Full. Waiting for it to get non-full...");
    }
    const std::array events{&m_shutdown, &m_profileChanged, &m_statusChanged, &m_replayQueue.SpaceFreedEvent()};
    RowBatch batch;
    LV_STATUSCODE status = LV_SUCCESS;
    for (uint32_t timeout = 0; status == LV_SUCCESS && !m_stop;) {
        const uint32_t event = m_clock.WaitForAny(events, std::exchange(timeout, 0));
        if (event == EVENT_SHUTDOWN) {
            LOG_INFO("Shutdown signaled. Shutting down pumping");
            m_stop = true;
        } else if (event == WAIT_FAILED) {
            LOG_ERROR("WaitForMultipleObjects failed (code: %d). Shutting down pumping", -1);
            status = LV_FAILURE;
        } else if (event == EVENT_PROFILE_CHANGED) {
            refreshLimits();
        } else if (!m_exporting) {
            m_statusChanged.Set();
            break;
        } else if (purgeIfDue()) {
            batch.Clear(); // Its rows may be gone.
        } else if (m_replayQueue.IsFull()) {
            timeout = getPurgeTimeout();
        } else if (batch.IsUsedUp()) {
            status = readBatch(batch);
        } else {
            replayNextRow(batch);
        }
    }
    finishReplay();
    return status == LV_EMPTY ? LV_SUCCESS : status;
}

LV_STATUSCODE CCacheEngine::readBatch(RowBatch& batch) {
    const IdRange unsent{.from = m_lastHandedOn ? *m_lastHandedOn + 1 : INT64_MIN};
    LV_STATUSCODE status = m_store->ReadEntry(kBatchRows, kBatchBytes, batch, unsent);
    if (status == LV_SUCCESS && batch.IsUsedUp()) {
        std::optional<int64_t> id;
        status = m_store->GetMinValue(CSQLiteEngine::Column::ID, id, unsent);
        if (id) {
            LOG_ERROR("A cached record is larger than %zu bytes, so dropping the record", kBatchBytes);
            markHandedOn(*id);
        }
    }
    if (status == LV_EMPTY) {
        LOG_WARNING("Database empty, waiting for shutdown/network change event");
    } else if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to read from database");
    }
    return status;
}

// The row keeps its turn when the exporter has just filled the queue with records that it gave back.
void CCacheEngine::replayNextRow(RowBatch& batch) {
    const RowBatch::Row& row = batch.rows[batch.next];
    std::shared_ptr<PYXObject> record = decodeRow(batch.Contents(row));
    if (!record || m_replayQueue.Push(std::move(record)) == LV_SUCCESS) {
        ++batch.next;
        markHandedOn(row.id);
    }
}

std::shared_ptr<PYXObject> CCacheEngine::decodeRow(ByteView row) {
    m_work.assign(row.begin(), row.end());
    if (m_plugins->ProcessBackward(m_work) != LV_SUCCESS) {
        LOG_ERROR("Unable to reconstruct data so dropping the current record");
        return nullptr;
    }
    std::shared_ptr<PYXObject> record;
    if (AsText(m_work).starts_with(PYXFlowObject::kMagic)) {
        record = deserialize<PYXFlowObject>(m_work);
    } else if (AsText(m_work).starts_with(InterfaceInfo::kMagic)) {
        record = deserialize<InterfaceInfo>(m_work);
    } else {
        LOG_ERROR("Data of unexpected type(not flow or interface record). Dropping.");
    }
    if (!record) {
        LOG_ERROR("Unable to de-serialize the data, so dropping record");
    }
    return record;
}

void CCacheEngine::markHandedOn(int64_t id) {
    m_lastHandedOn = id;
    if (++m_handedOnCount % kRowsPerDeletion == 0) {
        deleteHandedOn();
    }
}

// After a failure the place is kept, also for later phases, so the rows are not sent again.
LV_STATUSCODE CCacheEngine::deleteHandedOn() {
    if (!m_lastHandedOn) {
        return LV_SUCCESS;
    }
    uint32_t count = 0;
    const LV_STATUSCODE status = clean_database(count, m_lastHandedOn);
    if (status == LV_SUCCESS) {
        m_lastHandedOn.reset();
        m_handedOnCount = 0;
    }
    return status;
}

void CCacheEngine::finishReplay() {
    deleteHandedOn();
    m_store->defragmentIfRequired();
    if (m_store->IsEmpty()) {
        m_obfuscation->RegenerateAndStoreKey();
    }
}
