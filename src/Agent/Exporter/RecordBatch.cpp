#include "Agent/Exporter/RecordBatch.h"

#include <algorithm>

#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/Logger.h"

namespace {

// A message of this size crosses most paths, tunnels too, in one piece.
constexpr size_t kSoftLimit = 1200;
constexpr size_t kMessageHeaderSize = 16;

} // namespace

void RecordBatch::adjustBatchCapacity(bool force, uint32_t bytes, uint8_t records) {
    if (records == 0 || bytes < records) {
        return;
    }
    const size_t average = bytes / records;
    const size_t batched = m_batch.Size();
    if (!force && m_buffer.size() / (m_threshold + 1) < average && batched * 10 < m_threshold * 3) {
        return;
    }
    if (const size_t threshold = std::max(m_buffer.size() / average, batched); threshold != 0) {
        m_threshold = static_cast<uint32_t>(threshold);
        m_batch.SetCapacity(m_threshold);
    }
}

size_t RecordBatch::TakenCount() const {
    const size_t held = HasMessage() ? m_converter.GetLastMessageRecords().size() : 0;
    return held + m_converter.GetWaitingCount() + m_batch.Size();
}

boost_ext::condition_event& RecordBatch::DueEvent() {
    const size_t others = TakenCount() + m_backlog.Size() + m_replayQueue.Size();
    return m_flowQueue.FilledEvent(Threshold() - std::min<size_t>(others, Threshold()));
}

// If live records went before those handed back, every failed attempt would move more of them to the replay queue.
std::shared_ptr<PYXObject> RecordBatch::TakeRecord() {
    std::shared_ptr<PYXObject> record;
    if (m_handedBack > 0 && m_replayQueue.Pop(record) == LV_SUCCESS) {
        --m_handedBack;
        return record;
    }
    m_handedBack = 0;
    if (std::shared_ptr<PYXFlowObject> flow = m_backlog.Take()) {
        return flow;
    }
    if (std::shared_ptr<PYXFlowObject> flow; m_flowQueue.Pop(flow) == LV_SUCCESS) {
        return flow;
    }
    m_replayQueue.Pop(record);
    return record;
}

void RecordBatch::BuildMessage() {
    if (HasMessage()) {
        return;
    }
    size_t written = 0;
    if (m_converter.GetAggregatedFlowObjectStream(m_buffer, kSoftLimit, m_batch, m_threshold, written) != LV_SUCCESS) {
        LOG_WARNING("OnPremExporter::mainThreadProc GetMultipleFlowObjectsStream failed.");
    } else if (written > kMessageHeaderSize) {
        m_messageSize = written;
    }
}

void RecordBatch::HandBack() {
    FlowList records = HasMessage() ? m_converter.GetLastMessageRecords() : FlowList();
    m_messageSize = 0;
    const FlowList waiting = m_converter.TakeWaitingRecords();
    records.insert(records.end(), waiting.begin(), waiting.end());
    for (std::shared_ptr<PYXFlowObject> flow; m_batch.Pop(flow) == LV_SUCCESS;) {
        records.push_back(flow);
    }
    std::for_each(records.rbegin(), records.rend(), [this](const auto& flow) { HandBack(flow); });
}

void RecordBatch::HandBack(std::shared_ptr<PYXObject> record) {
    m_replayQueue.PutBack(std::move(record));
    ++m_handedBack;
}
