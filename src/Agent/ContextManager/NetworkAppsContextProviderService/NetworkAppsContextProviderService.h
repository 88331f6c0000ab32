#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Agent/ContextManager/PYXContextProviderService.h"
#include "Common/BoundedQueue.h"
#include "Common/ConditionEvent.h"
#include "Platform/Runtime/ContextProviderServiceBase.h"

// Tells subscribers which processes use the network, each one once. OnFlow only queues; a thread that runs while there
// are subscribers does the sending.
class CNetworkAppsContextProviderService final : public IPYXContextProviderService, public CContextProviderServiceBase {
public:
    enum MESSAGE_ID : uint32_t {
        NETWORK_APP = 2002,        // To peers: the pid (u32), then the name and a NUL.
        RESET_REQUEST = 3000,      // From a peer: announce everything again.
        RESET_NOTIFICATION = 3001, // To peers: everything will be announced again.
    };

    // Nothing tells us that a process has ended, so with this many announced the list starts afresh.
    static constexpr size_t kMaxSentApps = 16384;

    // `ownerEvent` is set after the provider has started and after it has stopped.
    CNetworkAppsContextProviderService(boost_ext::condition_event& ownerEvent, LV_STATUSCODE& status);
    ~CNetworkAppsContextProviderService() override { resetNetworkAppsContextProviderService(); }

    void OnFlow(const std::shared_ptr<PYXFlowObject>& flow) override;
    FieldActions GetRequiredFields() const override { return {{FID_PROCESS_NAME, FIELD_INCLUDE}}; }
    bool IsActive() const override { return ArePeersConnected(); }

private:
    struct NETWORK_APP_RECORD {
        uint32_t pid = 0;
        std::string name;
    };

    LV_STATUSCODE start() override;
    LV_STATUSCODE stop(uint32_t identity, int16_t peerNumber) override;
    void OnNewMessageReceived(const IPC_MESSAGE& message) override;

    void resetNetworkAppsContextProviderService();
    void stopThread();
    void mainThreadProc();
    LV_STATUSCODE sendNetworkApp(const NETWORK_APP_RECORD& app);
    LV_STATUSCODE sendNotification(MESSAGE_ID id, ByteView payload);
    LV_STATUSCODE sendResetNotification();
    LV_STATUSCODE resetSentApps();

    boost_ext::condition_event& m_ownerEvent;
    boost_ext::condition_event m_stopEvent;
    CBoundedQueue<NETWORK_APP_RECORD> m_queue{100};
    std::atomic<bool> m_running = false;
    std::thread m_thread;

    // Held while sending too, so that peers see announcements and resets in the order in which the list did.
    std::recursive_mutex m_mutex;
    std::unordered_map<uint32_t, std::string> m_sentApps;
};
