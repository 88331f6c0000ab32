#pragma once

#include <list>
#include <memory>
#include <unordered_map>

#include "kdf/api/layer4/Datagrams.h"

class PYXFlowObject;

// Keeps one enriched record per process, so that path, argument and user lookups run once per process and not once per
// flow, and so that a flow that is reported after its process has ended still has them. Listener thread only.
class ProcessCache {
public:
    std::shared_ptr<PYXFlowObject> GetProcessObject(const PYX_PID_INFO& datagram);

private:
    using Records = std::list<std::shared_ptr<PYXFlowObject>>;

    std::shared_ptr<PYXFlowObject> findProcessObject(uint32_t pid);
    void lruPushBack(std::shared_ptr<PYXFlowObject> process);
    void lruTouch(Records::iterator position) { m_records.splice(m_records.end(), m_records, position); }
    void lruErase(Records::iterator position);
    void evictProcessObjects(size_t count);

    Records m_records; // The least recently used first.
    std::unordered_map<uint32_t, Records::iterator> m_index;
};
