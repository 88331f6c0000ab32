#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Runtime/Status.h"
#include "Platform/Runtime/TNDState.h"
#include "Platform/Runtime/TrustedServer.h"
#include "Platform/System/Waker.h"

struct ProbeSchedule {
    std::chrono::milliseconds handshakeLimit = std::chrono::seconds(5);
    std::chrono::milliseconds firstRetry = std::chrono::seconds(1);
    std::chrono::milliseconds longestRetry = std::chrono::seconds(128);
};

// Probes the trusted servers on a thread of its own and reports each verdict: trusted as soon as one of them proves
// itself. While none does, it tries again with doubling waits. Any thread.
//
// It has no mutex but its owner's, and reports while it holds that. So the owner may call it under the mutex without
// any risk of deadlock, and no verdict from before a reset can arrive after it. Only Stop must be called without
// it, and never at the same time as Start.
class CTrustedNetworkDetection {
public:
    explicit CTrustedNetworkDetection(std::recursive_mutex& mutex, ProbeSchedule schedule = {})
        : m_mutex(mutex), m_schedule(schedule) {}
    ~CTrustedNetworkDetection() { Stop(); }

    LV_STATUSCODE Start();
    LV_STATUSCODE Stop();

    LV_STATUSCODE RegisterForTrustedStateChange(ITrustedStateChangeObserver* observer);
    LV_STATUSCODE DeRegisterForTrustedStateChange(ITrustedStateChangeObserver* observer);

    // Each of these discards the probe under way, and the detection rests until it is notified.
    void SetTrustedServerList(const TrustedServerList& servers);
    void SetTNDState(TNDState state) { restart(state, false); }
    void AbortAndResetTNDState(TNDState state) { restart(state, false); }

    // A list that differs is adopted as by SetTrustedServerList.
    bool HasTNDConfigChanged(const TrustedServerList& servers);

    // Both discard the probe under way and decide afresh.
    void NotifyInterfaceChange() { restart(TND_UNKNOWN, true); }
    void NotifyProfileChange() { restart(TND_UNKNOWN, true); }

    TNDState GetTNDState() const;

private:
    void restart(TNDState state, bool probing);
    void run();
    void probeUntilTrusted();
    TNDState decide();

    std::recursive_mutex& m_mutex;
    const ProbeSchedule m_schedule;
    Waker m_interrupt; // Woken for as long as m_superseded is set.
    std::thread m_thread;

    std::set<ITrustedStateChangeObserver*> m_observers;
    TrustedServerList m_servers;
    TNDState m_state = TND_UNKNOWN;
    bool m_running = false;
    bool m_probing = false;
    bool m_superseded = false;
};
