#include "Common/unix/ProcessIdentity.h"

// The listing is found first. Should the pid pass to another process before its start time is read, the two disagree,
// and the next FindHolder reads the start time again.
std::optional<ProcessIdentity> ProcessIdentity::OfPid(uint32_t pid) {
    const std::optional<ProcessTable::Listing> listing = ProcessTable::FindListing(pid);
    const std::optional<uint64_t> startTime = listing ? ProcessTable::StartTime(pid) : std::nullopt;
    return startTime ? std::optional(ProcessIdentity(pid, *startTime, *listing)) : std::nullopt;
}

ProcessIdentity::HOLDER ProcessIdentity::FindHolder() {
    const std::optional<ProcessTable::Listing> listing = ProcessTable::FindListing(m_pid);
    if (listing && *listing == m_listing) {
        return HOLDER_SAME_PROCESS;
    }
    const std::optional<uint64_t> startTime = listing ? ProcessTable::StartTime(m_pid) : std::nullopt;
    if (!startTime) {
        return HOLDER_NONE;
    }
    if (*startTime != m_startTime) {
        return HOLDER_OTHER_PROCESS;
    }
    m_listing = *listing;
    return HOLDER_SAME_PROCESS;
}
