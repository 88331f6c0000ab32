#include <algorithm>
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
    startReplay();
    if (m_store->IsEmpty()) {
        return LV_SUCCESS;
    }
    LOG_INFO("Sending out cached flow information");
    if (m_replayQueue.IsFull()) {
        LOG_ERROR("Cache Queue Full. Waiting for it to get non-full...");
    }
    const std::array events{&m_shutdown, &m_profileChanged, &m_statusChanged, &m_replayQueue.SpaceFreedEvent(),
                            &m_delivered.AddedEvent()};
    RowBatch batch;
    bool allRead = false;
    LV_STATUSCODE status = LV_SUCCESS;
    for (uint32_t timeout = 0; status == LV_SUCCESS && !m_stop;) {
        const uint32_t event = m_clock.WaitForAny(events, std::exchange(timeout, 0));
        collectDelivered();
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
        } else if (m_replay.done.size() >= kRowsPerDeletion && m_clock.Now() >= m_replay.nextDeletion) {
            deleteDelivered();
        } else if (purgeIfDue()) {
            batch.Clear(); // Its rows may be gone.
        } else if (allRead || m_replayQueue.IsFull()) {
            // Until the exporter has room, or news of the records in flight.
            deleteDelivered();
            if (allRead && m_replay.inFlight.empty()) {
                break;
            }
            timeout = getPurgeTimeout();
        } else if (batch.IsUsedUp()) {
            status = readBatch(batch);
            allRead = status == LV_EMPTY;
            status = allRead ? LV_SUCCESS : status;
        } else {
            replayNextRow(batch);
        }
    }
    finishReplay();
    return status;
}

// The rows in flight of an earlier replay are still in the table, and are read again.
void CCacheEngine::startReplay() {
    collectDelivered();
    deleteDelivered();
    m_replay.lastRead.reset();
    m_replay.inFlight.clear();
    ++m_replay.round;
}

LV_STATUSCODE CCacheEngine::readBatch(RowBatch& batch) {
    const std::optional<IdRange> unread = m_replay.lastRead ? IdRange::Above(*m_replay.lastRead) : IdRange{};
    LV_STATUSCODE status = unread ? m_store->ReadEntry(kBatchRows, kBatchBytes, batch, *unread) : LV_EMPTY;
    if (status == LV_SUCCESS && batch.IsUsedUp()) {
        std::optional<int64_t> id;
        status = m_store->GetMinValue(CSQLiteEngine::Column::ID, id, *unread);
        if (id) {
            m_unreadable.Add(UnreadableRows::TOO_LARGE);
            m_replay.lastRead = *id;
            m_replay.done.insert(*id);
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
    std::shared_ptr<PYXObject> record = m_replay.done.contains(row.id) ? nullptr : decodeRow(batch.Contents(row));
    if (record) {
        record->cacheRow = CacheRow{.id = row.id, .replay = m_replay.round};
        if (m_replayQueue.Push(std::move(record)) != LV_SUCCESS) {
            return;
        }
        m_replay.inFlight.insert(row.id);
    } else {
        m_replay.done.insert(row.id);
    }
    ++batch.next;
    m_replay.lastRead = row.id;
}

// What cannot be read back is counted, not logged: a key that does not fit fails every row alike.
std::shared_ptr<PYXObject> CCacheEngine::decodeRow(ByteView row) {
    m_work.assign(row.begin(), row.end());
    if (m_plugins->ProcessBackward(m_work) != LV_SUCCESS) {
        m_unreadable.Add(UnreadableRows::UNDECIPHERABLE);
        return nullptr;
    }
    std::shared_ptr<PYXObject> record;
    if (AsText(m_work).starts_with(PYXFlowObject::kMagic)) {
        record = deserialize<PYXFlowObject>(m_work);
    } else if (AsText(m_work).starts_with(InterfaceInfo::kMagic)) {
        record = deserialize<InterfaceInfo>(m_work);
    } else {
        m_unreadable.Add(UnreadableRows::UNKNOWN_TYPE);
        return nullptr;
    }
    if (!record) {
        m_unreadable.Add(UnreadableRows::INCOMPLETE);
    }
    return record;
}

void CCacheEngine::collectDelivered() {
    for (const CacheRow& row : m_delivered.Take()) {
        if (row.replay == m_replay.round && m_replay.inFlight.erase(row.id) == 1) {
            m_replay.done.insert(row.id);
        }
    }
}

// In runs of consecutive IDs, which the rows mostly are. After a failure the rows are kept for the next try.
LV_STATUSCODE CCacheEngine::deleteDelivered() {
    std::set<int64_t>& done = m_replay.done;
    while (!done.empty()) {
        const auto gap = std::adjacent_find(done.begin(), done.end(), [](int64_t a, int64_t b) { return b != a + 1; });
        const auto end = gap == done.end() ? gap : std::next(gap);
        uint32_t count = 0;
        if (const LV_STATUSCODE status = clean_database(count, IdRange{*done.begin(), *std::prev(end)});
            status != LV_SUCCESS) {
            m_replay.nextDeletion = m_clock.Now() + kRetryDelay;
            return status;
        }
        done.erase(done.begin(), end);
    }
    return LV_SUCCESS;
}

void CCacheEngine::finishReplay() {
    m_unreadable.Report();
    collectDelivered();
    deleteDelivered();
    m_store->defragmentIfRequired();
    if (m_store->IsEmpty()) {
        m_obfuscation->RegenerateAndStoreKey();
    }
}
