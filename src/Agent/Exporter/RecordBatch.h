#pragma once

#include <array>
#include <memory>

#include "Agent/Exporter/Backlog.h"
#include "Agent/IPFIX/Converter.h"
#include "Agent/RecordQueues.h"
#include "Platform/Runtime/ByteStream.h"

using MessageBuffer = std::array<uint8_t, 6400>;

// The flow records between the agent's queues, or the exporter's backlog, and the wire. A record that was taken is in
// the batch, waits in the message builder or is in the held message, until that is sent or the record is handed back.
// Exporter thread only.
class RecordBatch {
public:
    RecordBatch(FlowQueue& flows, ReplayQueue& replay, Backlog& backlog, IConverter& converter)
        : m_flowQueue(flows), m_replayQueue(replay), m_backlog(backlog), m_converter(converter) {}

    // Without aggregation each record goes out at once, in a message of its own.
    void SetAggregating(bool aggregating) { m_aggregating = aggregating; }

    // Derives the threshold from the size of the records in a message. Unless forced, it is not lowered for a batch
    // that is nearly empty.
    void adjustBatchCapacity(bool force, uint32_t bytes, uint8_t records);

    // The records that make a batch due, and the most that one message carries.
    uint32_t Threshold() const { return m_aggregating ? m_threshold : 1; }

    size_t TakenCount() const;
    size_t WaitingCount() const { return TakenCount() + m_backlog.Size() + m_flowQueue.Size() + m_replayQueue.Size(); }
    bool isBatchDue() const { return WaitingCount() >= Threshold(); }
    bool canAddToBatch() const { return !HasMessage() && TakenCount() < Threshold(); }

    // Signalled when live records alone have made the batch due.
    boost_ext::condition_event& DueEvent();

    // The next record of either kind, or null: those handed back first, then live ones, the backlog's before the
    // queue's, then replayed ones.
    std::shared_ptr<PYXObject> TakeRecord();
    void Add(std::shared_ptr<PYXFlowObject> flow) { m_batch.Push(std::move(flow)); }

    // Builds a message from the records taken, unless one is held already. It is held until MessageSent or HandBack.
    void BuildMessage();
    bool HasMessage() const { return m_messageSize != 0; }
    ByteView Message() const { return {m_buffer.data(), m_messageSize}; }
    void MessageSent() { m_messageSize = 0; }

    // Returns all that was taken to the front of the replay queue, where the cache engine finds it at shutdown.
    void HandBack();
    void HandBack(std::shared_ptr<PYXObject> record);

private:
    FlowQueue& m_flowQueue;
    ReplayQueue& m_replayQueue;
    Backlog& m_backlog;
    IConverter& m_converter;
    bool m_aggregating = true;
    uint32_t m_threshold = 5;
    FlowQueue m_batch{m_threshold};
    size_t m_handedBack = 0; // How many lead the replay queue.
    MessageBuffer m_buffer{};
    size_t m_messageSize = 0;
};
