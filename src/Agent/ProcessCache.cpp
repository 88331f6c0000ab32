#include "Agent/ProcessCache.h"

#include "Agent/PYXFlowObject.h"
#include "Common/unix/ProcessInfo.h"
#include "Platform/Runtime/Sha256HashManager.h"
#include "Platform/System/KernelFiles.h"
#include "Platform/System/ProcessTable.h"

namespace {

constexpr size_t kCapacity = 1000;
constexpr size_t kEvictedAtOnce = 100;

// Enough to read a program of some MiB, but not so long that the socket behind the listener notices it.
constexpr std::chrono::milliseconds kHashWaitPerBatch(10);

// The facts are packed, so their fields are copied before a pair binds to them.
KnownPrograms::Program programOf(const FLOW_FACTS& facts) {
    const dev_t device = facts.programDevice;
    const ino_t inode = facts.programInode;
    return {device, inode};
}

} // namespace

std::shared_ptr<PYXFlowObject> ProcessCache::GetProcessObject(const PYX_PID_INFO& datagram) {
    limitHashWaits();
    if (auto known = findProcessObject(datagram.pid)) {
        return known;
    }
    // Taken before the lookups: a process that takes over the pid while they run then gets a record of its own next.
    // The watch comes first: should the process it stands for end before the identity is read, it reports that end.
    std::optional<ProcessEnds::Watch> running = m_ends.Start(datagram.pid);
    const std::optional<Program> program = ProcessTable::Executable(datagram.pid);
    Entry entry{ProcessIdentity::OfPid(datagram.pid), std::make_shared<PYXFlowObject>(datagram), std::move(running),
                program, std::nullopt};
    entry.hashesDeferred = entry.record->PopulateDetails() == LV_DEFERRED;
    if (!describesProgram(*entry.record, program)) {
        entry.program.reset();
    } else {
        learnProgram(entry);
    }
    if (m_entries.size() >= kCapacity) {
        evictProcessObjects(kEvictedAtOnce);
    }
    auto record = entry.record;
    lruPushBack(std::move(entry));
    return record;
}

std::shared_ptr<PYXFlowObject> ProcessCache::GetProcessOfFlow(const APP_FLOW& datagram, const FLOW_FACTS* facts) {
    limitHashWaits();
    takeEnds();
    const uint32_t pid = datagram.pid;
    const auto indexed = m_index.find(pid);
    const bool running = indexed != m_index.end() && indexed->second->running;
    if (running && (!facts || indexed->second->program == programOf(*facts))) {
        fillDeferredHashes(*indexed->second);
        lruTouch(indexed->second);
        return indexed->second->record;
    }
    // A running process that seems to run another program is asked again: the record may be older than its exec.
    GetProcessObject(PYX_PID_INFO{.pid = pid});
    Entry& entry = currentEntry(pid);
    if (!facts) {
        return entry.record;
    }
    if (facts->programInode != 0 && entry.program == programOf(*facts)) {
        // The process may have ended between the lookups of its program and of its owner.
        if (entry.record->processUser == kUnknownText) {
            takeUser(*entry.record, *facts, datagram.parentPid);
        }
        return entry.record;
    }
    return kernelRecord(entry, datagram, *facts);
}

void ProcessCache::takeUser(PYXFlowObject& record, const FLOW_FACTS& facts, uint32_t parentPid) {
    if (CProcessInfo::GetUserInfoOfUid(facts.user, parentPid, record.processUser, record.processUserType) !=
        LV_SUCCESS) {
        record.processUser = kUnknownText;
    }
}

// A program that the process begins while it is looked up would leave a record of two programs. One that has ended
// meanwhile is judged by the file at the path that was found, whose hash was checked against the path.
bool ProcessCache::describesProgram(const PYXFlowObject& record, const std::optional<Program>& program) {
    if (const std::optional<Program> now = ProcessTable::Executable(record.pid)) {
        return now == program;
    }
    const std::optional<KernelFiles::Found> found = KernelFiles::Look(record.processFullPath.c_str());
    return program && found && found->kernel == program;
}

ProcessCache::Entry& ProcessCache::currentEntry(uint32_t pid) {
    return *m_index.at(pid);
}

// The process's own fields are those of its program where an earlier lookup found that, and are otherwise marked as not
// found, so that no lookup fills them with those of the program that the pid runs now. Its parent and the login above
// it are looked up as for any process.
std::shared_ptr<PYXFlowObject> ProcessCache::kernelRecord(Entry& entry, const APP_FLOW& datagram,
                                                          const FLOW_FACTS& facts) const {
    const Program program = programOf(facts);
    if (entry.kernel && entry.kernel->program == program && entry.kernel->user == facts.user &&
        entry.kernel->record->parentPid == datagram.parentPid) {
        return entry.kernel->record;
    }
    auto record = std::make_shared<PYXFlowObject>(PYX_PID_INFO{.pid = datagram.pid});
    record->parentPid = datagram.parentPid;
    const std::optional<KnownPrograms::Facts> known = m_programs.Find(program);
    record->processFullPath = known ? known->path : std::string(kUnknownText);
    record->processHash = known ? known->hash : std::string(kZeroHash);
    record->processFullArgs = kUnknownText;
    takeUser(*record, facts, datagram.parentPid);
    record->PopulateDetails();
    entry.kernel = KernelRecord{program, facts.user, record};
    return record;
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
        learnProgram(entry);
    }
}

// Remembered only once the hash is in: a record whose hash is still being computed tells nothing of the program yet.
void ProcessCache::learnProgram(Entry& entry) {
    const PYXFlowObject& record = *entry.record;
    if (entry.program && !entry.hashesDeferred && IsHashSet(record.processHash) &&
        record.processFullPath != kUnknownText) {
        m_programs.Learn(*entry.program, record.processFullPath, record.processHash);
    }
}

// All the lookups of one batch together wait for hashes no longer than kHashWaitPerBatch, however many there are: that
// long for the programs of root and the system's users, and as long for those of the other users.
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
