#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "Agent/RecordQueues.h"

// The live records that arrive while the exporter waits on its collector: in a session check, a close, a handshake or
// the pauses between attempts. The flow queue holds only seconds of them, so they wait here until the session is
// confirmed or new, and then go out before anything that arrived later. At its bound it takes no more: the flow queue
// fills, and the listener counts what it drops. Exporter thread only.
class Backlog {
public:
    // Five and a half minutes of a laptop's busiest flows, 30 a second.
    static constexpr size_t kMostRecords = 10'000;

    // Reached first by records with long paths and arguments.
    static constexpr size_t kMostBytes = size_t{16} << 20;

    // As many as the bound allows, oldest first.
    void TakeFrom(FlowQueue& queue);

    bool IsFull() const { return m_records.size() >= kMostRecords || m_bytes >= kMostBytes; }
    bool IsEmpty() const { return m_records.empty(); }
    size_t Size() const { return m_records.size(); }

    // The oldest, or null.
    std::shared_ptr<PYXFlowObject> Take();

    // Oldest first.
    std::deque<std::shared_ptr<PYXFlowObject>> TakeAll();

private:
    // What a record holds, roughly: the object and its texts.
    static size_t footprint(const PYXFlowObject& flow);

    std::deque<std::shared_ptr<PYXFlowObject>> m_records;
    size_t m_bytes = 0;
};
