#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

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
class CInterModuleVPNStateReader final : public CInterModuleVPNStateReaderWriter {
public:
    explicit CInterModuleVPNStateReader(bool& ok) : CInterModuleVPNStateReaderWriter(ok, MODULE_ID_PYX) {}
    ~CInterModuleVPNStateReader() override { Stop(); }

    LV_STATUSCODE Start();
    LV_STATUSCODE Stop();

    LV_STATUSCODE RegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer);
    LV_STATUSCODE DeRegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer);

    void GetLatestState(VPNSharedState& state) const;

private:
    LV_STATUSCODE readCurrentVpnState();
    void thread_Proc();
    bool openEvent();
    bool waitForPost();
    void reportUntilSettled();

    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    ObserverList<IVpnStateChangeObserver> m_observers;

    // Only the reader's thread changes these two once it runs, so it reads them without the mutex.
    mutable std::mutex m_mutex;
    std::unique_ptr<CInterProcessSync> m_event;
    VPNSharedState m_latest;
};
