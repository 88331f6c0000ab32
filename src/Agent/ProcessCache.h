#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "Agent/KnownPrograms.h"
#include "Common/unix/ProcessIdentity.h"
#include "Platform/System/ProcessEnds.h"
#include "kdf/api/layer4/Datagrams.h"

class CProcessInfo;
class PYXFlowObject;

// Keeps one enriched record per process, so that path, argument and user lookups run once per process and not once per
// flow, and so that a flow that is reported after its process has ended still has them. A record is of one process,
// told by its identity and its executable, never of a later one with the same pid. Listener thread only.
class ProcessCache {
public:
    // For a notice of the process, which the collector sends also when the process has begun another program: the
    // record is checked against the process that has the pid now.
    std::shared_ptr<PYXFlowObject> GetProcessObject(const PYX_PID_INFO& datagram);

    // For a flow, which comes after any notice of its process. A record of a process that is known not to have ended
    // is taken as it is, without asking the kernel, unless a hash of it was still being computed: that is asked for
    // again, for one stat. With the kernel's `facts`, the record describes the program that made or used the socket:
    // where /proc no longer shows that program, by its file, it has the kernel's user, and no path, arguments or hash,
    // so that the flow keeps the kernel's name.
    std::shared_ptr<PYXFlowObject> GetProcessOfFlow(const APP_FLOW& datagram, const FLOW_FACTS* facts);

    // To be called before the flows that arrived after those already looked up: any of them may be of a process that
    // has taken the pid of one that ended in the meantime. Their lookups may wait for hashes once again.
    void ExpectNewFlows() {
        m_endsTaken = false;
        m_hashWaitEnds.reset();
    }

private:
    using Program = KnownPrograms::Program;

    // A record made from the kernel's facts alone, for the flows of one program.
    struct KernelRecord {
        Program program;
        uint32_t user = 0;
        std::shared_ptr<PYXFlowObject> record;
    };

    struct Entry {
        std::optional<ProcessIdentity> identity; // Nothing when no process had the pid as the record was made.
        std::shared_ptr<PYXFlowObject> record;
        std::optional<ProcessEnds::Watch> running; // Nothing once the process has ended, or if it cannot be watched.
        std::optional<Program> program; // That the record describes; nothing when it ran none or changed meanwhile.
        std::optional<KernelRecord> kernel;
        bool hashesDeferred = false;
    };
    using Entries = std::list<Entry>;

    std::shared_ptr<PYXFlowObject> findProcessObject(uint32_t pid);
    void learnProgram(Entry& entry);
    static bool describesProgram(const PYXFlowObject& record, const std::optional<Program>& program);
    Entry& currentEntry(uint32_t pid);
    std::shared_ptr<PYXFlowObject> kernelRecord(Entry& entry, const APP_FLOW& datagram, const FLOW_FACTS& facts) const;
    static void takeUser(PYXFlowObject& record, const FLOW_FACTS& facts, uint32_t parentPid);
    static ProcessIdentity::HOLDER holderOfPid(Entry& entry);
    void lruPushBack(Entry entry);
    void lruTouch(Entries::iterator position) { m_entries.splice(m_entries.end(), m_entries, position); }
    void lruErase(Entries::iterator position);
    void evictProcessObjects(size_t count);
    void takeEnds();
    void limitHashWaits();
    bool runsItsProgram(Entry& entry, const CProcessInfo& running);
    void fillDeferredHashes(Entry& entry);

    Entries m_entries; // The least recently used first.
    std::unordered_map<uint32_t, Entries::iterator> m_index;
    ProcessEnds m_ends;
    KnownPrograms m_programs;
    bool m_endsTaken = false;
    std::optional<std::chrono::steady_clock::time_point> m_hashWaitEnds;
};
