#include "Agent/ProcessCache.h"

#include "Agent/PYXFlowObject.h"
#include "Common/unix/ProcessInfo.h"
#include "Platform/Runtime/Sha256HashManager.h"

namespace {

constexpr size_t kCapacity = 1000;
constexpr size_t kEvictedAtOnce = 100;

// Enough to read a program of some MiB, but not so long that the socket behind the listener notices it.
constexpr std::chrono::milliseconds kHashWaitPerBatch(10);

} // namespace

std::shared_ptr<PYXFlowObject> ProcessCache::GetProcessObject(const PYX_PID_INFO& datagram) {
    limitHashWaits();
    if (auto known = findProcessObject(datagram.pid)) {
        return known;
    }
    // Taken before the lookups: a process that takes over the pid while they run then gets a record of its own next.
    // The watch comes first: should the process it stands for end before the identity is read, it reports that end.
    std::optional<ProcessEnds::Watch> running = m_ends.Start(datagram.pid);
    Entry entry{ProcessIdentity::OfPid(datagram.pid), std::make_shared<PYXFlowObject>(datagram), std::move(running)};
    entry.hashesDeferred = entry.record->PopulateDetails() == LV_DEFERRED;
    if (m_entries.size() >= kCapacity) {
        evictProcessObjects(kEvictedAtOnce);
    }
    auto record = entry.record;
    lruPushBack(std::move(entry));
    return record;
}

std::shared_ptr<PYXFlowObject> ProcessCache::GetProcessOfFlow(uint32_t pid) {
    limitHashWaits();
    takeEnds();
    if (const auto indexed = m_index.find(pid); indexed != m_index.end() && indexed->second->running) {
        fillDeferredHashes(*indexed->second);
        lruTouch(indexed->second);
        return indexed->second->record;
    }
    return GetProcessObject(PYX_PID_INFO{.pid = pid});
}

// By the hash, or by the path while the hash of the record is still being computed.
bool ProcessCache::runsItsProgram(Entry& entry, const CProcessInfo& running) {
    fillDeferredHashes(entry);
    if (!entry.hashesDeferred) {
        return running.MatchesSHA256(entry.record->processHash);
    }
    std::string path;
    return running.GetPath(path) == LV_SUCCESS && path == entry.record->processFullPath;
}

void ProcessCache::fillDeferredHashes(Entry& entry) {
    if (entry.hashesDeferred) {
        entry.hashesDeferred = entry.record->FillDeferredHashes() == LV_DEFERRED;
    }
}

// All the lookups of one batch together wait for hashes no longer than kHashWaitPerBatch, however many there are.
void ProcessCache::limitHashWaits() {
    if (!m_hashWaitEnds) {
        m_hashWaitEnds = std::chrono::steady_clock::now() + kHashWaitPerBatch;
        CSha256HashManagerImpl::WaitAtMostUntil(*m_hashWaitEnds);
    }
}

// Once per batch of flows, after they have arrived: the end of a process comes before its pid can be given again.
void ProcessCache::takeEnds() {
    if (std::exchange(m_endsTaken, true)) {
        return;
    }
    m_ends.TakeEnded([this](uint32_t pid) {
        if (const auto indexed = m_index.find(pid); indexed != m_index.end()) {
            indexed->second->running.reset();
        }
    });
}

std::shared_ptr<PYXFlowObject> ProcessCache::findProcessObject(uint32_t pid) {
    const auto indexed = m_index.find(pid);
    if (indexed == m_index.end()) {
        return nullptr;
    }
    const Entries::iterator position = indexed->second;
    const ProcessIdentity::HOLDER holder = holderOfPid(*position);
    // The end is asked about last: a process that exits between the questions must not lose its record.
    if (const CProcessInfo running(pid); holder == ProcessIdentity::HOLDER_OTHER_PROCESS ||
                                         (holder == ProcessIdentity::HOLDER_SAME_PROCESS &&
                                          !runsItsProgram(*position, running) && !running.IsTerminated())) {
        lruErase(position);
        return nullptr;
    }
    lruTouch(position);
    return position->record;
}

// A record outlives its process for the flows that are reported late, but once another process has the pid, the flows
// to come are that one's. A record that was made while no process had the pid is of none that can come later.
ProcessIdentity::HOLDER ProcessCache::holderOfPid(Entry& entry) {
    if (entry.identity) {
        return entry.identity->FindHolder();
    }
    return ProcessIdentity::OfPid(entry.record->pid) ? ProcessIdentity::HOLDER_OTHER_PROCESS
                                                     : ProcessIdentity::HOLDER_NONE;
}

void ProcessCache::lruPushBack(Entry entry) {
    const uint32_t pid = entry.record->pid;
    m_index[pid] = m_entries.insert(m_entries.end(), std::move(entry));
}

void ProcessCache::lruErase(Entries::iterator position) {
    m_index.erase(position->record->pid);
    m_entries.erase(position);
}

void ProcessCache::evictProcessObjects(size_t count) {
    for (; count > 0 && !m_entries.empty(); --count) {
        lruErase(m_entries.begin());
    }
}
