#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Common/Clock.h"
#include "Platform/Runtime/Status.h"

// Remembers the DNS suffix that goes with each of the machine's addresses. Any thread.
class CNetworkInterfaceInfo {
public:
    static CNetworkInterfaceInfo& GetInstance();

    explicit CNetworkInterfaceInfo(Clock& clock = Clock::System());

    // With `full` it starts afresh, as after a network change; without, it only adds new addresses.
    LV_STATUSCODE PopulateDNSSuffix(bool full);

    // The suffix may be empty. LV_NOT_FOUND for an unknown address, which a later call may know.
    LV_STATUSCODE GetDNSSuffix(const std::string& address, std::string& suffix);

private:
    void refreshAfterMiss();

    Clock& m_clock;
    std::recursive_mutex m_mutex;
    std::map<std::string, std::string> m_suffixes;
    uint32_t m_refreshCount = 0; // After misses, since the last full refresh.
    Clock::TimePoint m_lastRefresh;
};
