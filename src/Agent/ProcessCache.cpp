#include "Agent/ProcessCache.h"

#include "Agent/PYXFlowObject.h"
#include "Common/unix/ProcessInfo.h"

namespace {

constexpr size_t kCapacity = 1000;
constexpr size_t kEvictedAtOnce = 100;

} // namespace

std::shared_ptr<PYXFlowObject> ProcessCache::GetProcessObject(const PYX_PID_INFO& datagram) {
    if (auto known = findProcessObject(datagram.pid)) {
        return known;
    }
    auto process = std::make_shared<PYXFlowObject>(datagram);
    process->PopulateDetails();
    if (m_records.size() >= kCapacity) {
        evictProcessObjects(kEvictedAtOnce);
    }
    lruPushBack(process);
    return process;
}

std::shared_ptr<PYXFlowObject> ProcessCache::findProcessObject(uint32_t pid) {
    const auto entry = m_index.find(pid);
    if (entry == m_index.end()) {
        return nullptr;
    }
    // The end is asked about last: a process that exits between the two questions must not lose its record.
    const Records::iterator position = entry->second;
    if (const CProcessInfo running(pid); !running.MatchesSHA256((*position)->processHash) && !running.IsTerminated()) {
        lruErase(position);
        return nullptr;
    }
    lruTouch(position);
    return *position;
}

void ProcessCache::lruPushBack(std::shared_ptr<PYXFlowObject> process) {
    const uint32_t pid = process->pid;
    m_index[pid] = m_records.insert(m_records.end(), std::move(process));
}

void ProcessCache::lruErase(Records::iterator position) {
    m_index.erase((*position)->pid);
    m_records.erase(position);
}

void ProcessCache::evictProcessObjects(size_t count) {
    for (; count > 0 && !m_records.empty(); --count) {
        lruErase(m_records.begin());
    }
}
