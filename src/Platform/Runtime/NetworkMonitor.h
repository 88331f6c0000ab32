#pragma once

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Platform/Runtime/Status.h"
#include "Platform/System/UniqueFd.h"
#include "Platform/System/Waker.h"

namespace LVRuntime::NetworkMonitor {

enum INTERFACE_CHANGE : int { INTERFACE_UP = 0, INTERFACE_DOWN = 1 };
enum NETWORK_STATE : int { NETWORK_NOT_REACHABLE = 0, NETWORK_REACHABLE = 1, NETWORK_NOT_KNOWN = 2 };

// Called on the monitor's thread. Every interface change is followed by a report of the network state.
class INetworkChangeObserver {
public:
    virtual void OnInterfaceChange(INTERFACE_CHANGE change) = 0;
    virtual void OnNetworkStateChange(NETWORK_STATE state) = 0;

    // After every burst of changes to the links, addresses or routes, whether or not an address came or went: a
    // socket connected before may now have a source address that its route would not choose.
    virtual void OnRoutingChange() {}

protected:
    ~INetworkChangeObserver() = default;
};

// Reports when the machine gains or loses an address that it can use, when the link under one has been away, and when
// the routes may have changed. Start and Stop belong to one thread, the rest to any. An observer must not call Stop or
// the registration.
class CNetworkMonitor {
public:
    static CNetworkMonitor& GetInstance();

    LV_STATUSCODE Start();
    LV_STATUSCODE Stop();

    // Both wait for a report that is under way.
    LV_STATUSCODE RegisterForNetworkChange(INetworkChangeObserver* observer);
    LV_STATUSCODE DeRegisterForNetworkChange(INetworkChangeObserver* observer);

    // The host that the observers hope to reach. The reports do not depend on it: a name that fails to resolve now may
    // resolve a moment later without any event, and the observers would never hear of that.
    void SetSecondaryHostURL(const std::string& host);
    void ClearSecondaryHostURL() { SetSecondaryHostURL({}); }
    std::string GetSecondaryHostURL() const;

private:
    CNetworkMonitor() = default;
    ~CNetworkMonitor() { Stop(); }

    void watch();
    void discardBurst();
    void reportChanges();

    UniqueFd m_events;
    Waker m_stop;
    std::thread m_thread;
    std::set<std::string> m_attachments; // As last reported.

    std::mutex m_observerMutex;
    std::set<INetworkChangeObserver*> m_observers;

    mutable std::mutex m_hostMutex;
    std::string m_secondaryHost;
};

} // namespace LVRuntime::NetworkMonitor
