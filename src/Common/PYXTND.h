#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "Common/InterModuleVPNStateReader.h"
#include "Common/ObserverList.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/Runtime/TNDState.h"
#include "Platform/Runtime/TrustedServer.h"
#include "vpn/Agent/VPNSharedState.h"

class CPYXProfile;
class CTrustedNetworkDetection;

// Called on any of the monitor's threads, under its mutex: note the change, wake your own thread and return.
class IPYXNetworkChangeObserver {
public:
    // The tunnel state has changed.
    virtual void OnVPNStateChange(const VPNSharedState& state) = 0;
    // The network type has changed.
    virtual void OnTNDStateChange() = 0;
    // An interface went up or down.
    virtual void OnNetworkTypeChange() = 0;

protected:
    ~IPYXNetworkChangeObserver() = default;
};

// Decides whether the endpoint is on a trusted network: by probing the profile's trusted servers, or without such a
// list by what the VPN agent publishes. Start, Stop and OnProfileStateChange belong to the agent's main thread, the
// rest to any.
class CPYXTND final : public IVpnStateChangeObserver,
                      public LVRuntime::NetworkMonitor::INetworkChangeObserver,
                      public ITrustedStateChangeObserver {
public:
    static CPYXTND& GetInstance();

    LV_STATUSCODE Start();
    LV_STATUSCODE Stop();

    // Neither waits for the monitor's mutex, nor for a call that is under way.
    LV_STATUSCODE RegisterForNetworkChange(IPYXNetworkChangeObserver* observer);
    LV_STATUSCODE DeRegisterForNetworkChange(IPYXNetworkChangeObserver* observer);

    // These two take no lock.
    TNDState GetNetworkType() const { return m_networkType; }
    VPN_TUNNEL_STATE GetTunnelState() const { return m_tunnelState; }

    void GetVPNState(VPNSharedState& state) const;

    // To be called after the profile was reloaded.
    void OnProfileStateChange();

    void OnVPNModuleStateChanged() override;
    void OnInterfaceChange(LVRuntime::NetworkMonitor::INTERFACE_CHANGE change) override;
    void OnNetworkStateChange(LVRuntime::NetworkMonitor::NETWORK_STATE state) override;
    void OnTrustedStateChange(TNDState state) override;

private:
    CPYXTND();
    ~CPYXTND();

    void startNetworkMonitor();
    LV_STATUSCODE startReader();
    void startDetection();
    void chooseSecondaryHost(const TrustedServerList& servers);

    LV_STATUSCODE getCurrentVPNTNDState(TNDState& type);
    void fetchAndReportCurrentTNDState();
    void reportTunnelChange();
    bool usesDetection() const;
    bool isTunnelSettled() const;
    bool isReachable(const char* complaint) const;
    bool startFindsDetectionRunning();
    void resetTrust();
    void logTrigger() const;

    const CPYXProfile& m_profile;
    LVRuntime::NetworkMonitor::CNetworkMonitor& m_networkMonitor;
    ObserverList<IPYXNetworkChangeObserver> m_observers;

    // Guards everything below, and the detection's state. Never held while a thread is joined.
    mutable std::recursive_mutex m_mutex;
    std::unique_ptr<CTrustedNetworkDetection> m_detection;
    std::unique_ptr<CInterModuleVPNStateReader> m_reader; // Null while stopped.
    bool m_profileHadList = false;
    VPNSharedState m_vpnState;
    std::atomic<VPN_TUNNEL_STATE> m_tunnelState = STATE_DISCONNECTED;
    std::atomic<TNDState> m_networkType = TND_UNKNOWN;
    LVRuntime::NetworkMonitor::NETWORK_STATE m_reachability = LVRuntime::NetworkMonitor::NETWORK_NOT_KNOWN;
};
