#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Agent/RecordQueues.h"
#include "Common/ConditionEvent.h"
#include "Common/InterfaceInfo.h"
#include "Common/ObserverList.h"
#include "Common/PYXTND.h"

// The inventory of the machine's interfaces. Each identity (index, type, name, MAC and details) has a number, the UID,
// by which flow records refer to it; the numbers go on counting across restarts. Any thread. The lookups only search
// memory, and the observer operations only wake the refresh thread.
class CNetworkInterfaceManager final : public IPYXNetworkChangeObserver {
public:
    // Nothing raises this signal yet: new interfaces are announced through the queue.
    class IPYXInterfaceChangeObserver {
    public:
        virtual void OnInterfaceChange(InterfaceInfo& info) = 0;

    protected:
        ~IPYXInterfaceChangeObserver() = default;
    };

    static CNetworkInterfaceManager& GetInstance();

    // Scans before it returns. Every new identity goes into `queue`, which must last until Stop.
    LV_STATUSCODE Start(InterfaceQueue& queue);
    void Stop();

    // What the last scan saw, with the data-collection policy applied.
    std::vector<InterfaceInfo> GetInterfaceList() const;

    // LV_NOT_FOUND and 0 when no interface holds the address.
    LV_STATUSCODE GetInterfaceUID(const std::string& address, bool isIPv4, uint32_t& uid);
    bool IsLocalIPv4Address(const std::string& address) const;
    bool IsBroadcastAddress(const std::string& address) const;

    // Of the first Wi-Fi interface that has joined a network.
    static LV_STATUSCODE GetCurrentSSID(std::string& ssid);

    LV_STATUSCODE RegisterForInterfaceChange(IPYXInterfaceChangeObserver* observer);
    LV_STATUSCODE DeRegisterForInterfaceChange(IPYXInterfaceChangeObserver* observer);

    void OnVPNStateChange(const VPNSharedState& state) override;
    void OnTNDStateChange() override;
    void OnNetworkTypeChange() override;

private:
    CNetworkInterfaceManager() = default;
    ~CNetworkInterfaceManager() { Stop(); }

    static void applyPolicy(std::vector<InterfaceInfo>& copies);
    void refreshOnRequest();
    void refresh();
    LV_STATUSCODE refreshInterfaceListThread();
    std::vector<InterfaceInfo> updateList(std::vector<InterfaceInfo> scanned);
    bool merge(InterfaceInfo& record);
    uint16_t nextUid();
    void ageList();
    void loadPersistedUID();
    void savePersistedUID();

    CPYXTND& m_monitor = CPYXTND::GetInstance();
    std::atomic<TNDState> m_networkType = TND_UNKNOWN;
    ObserverList<IPYXInterfaceChangeObserver> m_observers;

    std::mutex m_stateMutex; // Serialises Start and Stop.
    std::thread m_refreshThread;
    boost_ext::condition_event m_stopEvent;
    boost_ext::condition_event m_refreshEvent;

    // The scan's own; scans never overlap.
    InterfaceQueue* m_queue = nullptr;
    uint16_t m_uidCounter = 0;
    std::optional<uint16_t> m_savedUid; // What the file holds; nothing before it has been read.
    uint16_t m_orderCounter = 0;

    mutable std::mutex m_listMutex;
    std::vector<InterfaceInfo> m_interfaces;
};
