/*
 * Moves records from the flow queue into a deque and keeps a running byte total for IsFull.
 */
#include "Agent/Exporter/Backlog.h"

#include <utility>

#include "Agent/PYXFlowObject.h"

void Backlog::TakeFrom(FlowQueue& queue) {
    // IsFull comes before Pop, so a full backlog takes nothing off the queue.
    for (std::shared_ptr<PYXFlowObject> flow; !IsFull() && queue.Pop(flow) == LV_SUCCESS;) {
        m_bytes += footprint(*flow);
        m_records.push_back(std::move(flow));
    }
}

std::shared_ptr<PYXFlowObject> Backlog::Take() {
    if (m_records.empty()) {
        return nullptr;
    }
    std::shared_ptr<PYXFlowObject> flow = std::move(m_records.front());
    m_records.pop_front();
    // Must equal what TakeFrom added: if a waiting record changed size, the unsigned total would
    // drift or wrap.
    m_bytes -= footprint(*flow);
    return flow;
}

std::deque<std::shared_ptr<PYXFlowObject>> Backlog::TakeAll() {
    m_bytes = 0;
    return std::exchange(m_records, {});
}

size_t Backlog::footprint(const PYXFlowObject& flow) {
    size_t size = sizeof flow + flow.GetSerializedSize();
    for (const std::string* lookup :
         {&flow.processFullPath, &flow.parentFullPath, &flow.processFullArgs, &flow.parentFullArgs}) {
        size += lookup->size();
    }
    return size;
}
