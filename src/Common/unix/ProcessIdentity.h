#pragma once

#include <cstdint>
#include <optional>

#include "Platform/System/ProcessTable.h"

// Tells a process apart from every other process that has had or will have its pid, which the pid alone does not: an
// ended process gives its pid up, and the system hands it to a later one, of whatever program and user. The identity is
// the pid and the time the process began; an exec keeps it. Used by one thread at a time.
class ProcessIdentity {
public:
    enum HOLDER { HOLDER_SAME_PROCESS, HOLDER_NONE, HOLDER_OTHER_PROCESS };

    // Nothing when no process has the pid at this moment.
    static std::optional<ProcessIdentity> OfPid(uint32_t pid);

    // Who has the pid now. One stat answers for as long as the system keeps its listing of the process; only when it
    // has made a new one is the start time read again.
    HOLDER FindHolder();

    // In clock ticks since boot. A pid comes back only after the system has given out all the others, which takes far
    // longer than a tick, unless a privileged process chooses it.
    uint64_t StartTime() const { return m_startTime; }

    bool operator==(const ProcessIdentity& other) const {
        return m_pid == other.m_pid && m_startTime == other.m_startTime;
    }

private:
    ProcessIdentity(uint32_t pid, uint64_t startTime, const ProcessTable::Listing& listing)
        : m_pid(pid), m_startTime(startTime), m_listing(listing) {}

    uint32_t m_pid;
    uint64_t m_startTime;
    ProcessTable::Listing m_listing; // The last one known to be of this process.
};
