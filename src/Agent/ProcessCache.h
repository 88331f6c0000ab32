#pragma once

#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "Common/unix/ProcessIdentity.h"
#include "kdf/api/layer4/Datagrams.h"

class PYXFlowObject;

// Keeps one enriched record per process, so that path, argument and user lookups run once per process and not once per
// flow, and so that a flow that is reported after its process has ended still has them. A record is of one process,
// told by its identity and its executable, never of a later one with the same pid. Listener thread only.
class ProcessCache {
public:
    std::shared_ptr<PYXFlowObject> GetProcessObject(const PYX_PID_INFO& datagram);

private:
    struct Entry {
        std::optional<ProcessIdentity> identity; // Nothing when no process had the pid as the record was made.
        std::shared_ptr<PYXFlowObject> record;
    };
    using Entries = std::list<Entry>;

    std::shared_ptr<PYXFlowObject> findProcessObject(uint32_t pid);
    static ProcessIdentity::HOLDER holderOfPid(Entry& entry);
    void lruPushBack(Entry entry);
    void lruTouch(Entries::iterator position) { m_entries.splice(m_entries.end(), m_entries, position); }
    void lruErase(Entries::iterator position);
    void evictProcessObjects(size_t count);

    Entries m_entries; // The least recently used first.
    std::unordered_map<uint32_t, Entries::iterator> m_index;
};
