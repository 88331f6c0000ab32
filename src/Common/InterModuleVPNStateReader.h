#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Common/Clock.h"
#include "Common/ObserverList.h"
#include "vpn/Agent/InterModuleState.h"

// Called on the reader's thread.
class IVpnStateChangeObserver {
public:
    virtual void OnVPNModuleStateChanged() = 0;

protected:
    ~IVpnStateChangeObserver() = default;
};

// Follows what the VPN agent publishes, also across restarts of that agent. It is started once. Start and Stop belong
// to the owner's thread, the rest to any.
//
// A channel that cannot be opened, as when another user has taken one of its names, leaves the latest record as it was
// and is tried again once what stands behind its names has changed.
class CInterModuleVPNStateReader final : public CInterModuleVPNStateReaderWriter {
public:
    // `ok` tells whether the segment could be opened; the reader works without it.
    explicit CInterModuleVPNStateReader(bool& ok, Clock& clock = Clock::System())
        : CInterModuleVPNStateReaderWriter(ok, MODULE_ID_PYX), m_clock(clock) {}
    ~CInterModuleVPNStateReader() override { Stop(); }

    // Fails only when the thread cannot be started.
    LV_STATUSCODE Start();
    LV_STATUSCODE Stop();

    LV_STATUSCODE RegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer);
    LV_STATUSCODE DeRegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer);

    void GetLatestState(VPNSharedState& state) const;

private:
    using Look = std::vector<std::optional<SharedObject>>;

    LV_STATUSCODE readCurrentVpnState();
    void thread_Proc();
    bool openEvent();
    bool isChannelOpen() const;
    static Look lookAtChannel();
    void retryChannel();
    bool waitForPost();
    void reportUntilSettled();

    Clock& m_clock;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    ObserverList<IVpnStateChangeObserver> m_observers;

    // Only the reader's thread changes these two once it runs, so it reads them without the mutex.
    mutable std::mutex m_mutex;
    std::unique_ptr<CInterProcessSync> m_event;
    VPNSharedState m_latest;

    // The reader's thread only, once it runs.
    std::optional<Look> m_lookAtFailure; // What the names stood for just after the channel last failed to open.
    Clock::TimePoint m_nextRetry;
};
