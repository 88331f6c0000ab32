/*
 * Announces to connected peers the pid and name of processes that have flows. OnFlow queues a
 * record while the service runs; the worker thread takes it out, skips it if the sent list already
 * holds it, and otherwise sends it to all peers. The first start launches the worker, and the stop
 * that leaves no peer connected ends it. Clearing the sent list goes with a reset notification,
 * after which processes are announced anew as their flows arrive.
 */
#include "Agent/ContextManager/NetworkAppsContextProviderService/NetworkAppsContextProviderService.h"

#include <array>
#include <system_error>

#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint32_t kOwnIdentity = 4;
constexpr uint32_t kProviderType = 0;
constexpr uint32_t kSubscriberIdentity = 5;
constexpr uint32_t kChannelNumber = 32557;
constexpr uint32_t kMaxPeers = 5;

} // namespace

CNetworkAppsContextProviderService::CNetworkAppsContextProviderService(boost_ext::condition_event& ownerEvent,
                                                                       LV_STATUSCODE& status)
    : CContextProviderServiceBase(kOwnIdentity, kProviderType, {kSubscriberIdentity}, kChannelNumber, kMaxPeers,
                                  status),
      m_ownerEvent(ownerEvent) {
    // The base constructor has had status first; starting the channel regardless would overwrite
    // its failure.
    if (status == LV_SUCCESS) {
        status = startChannel();
    }
}

// A full queue costs only this record: a process is marked as sent by the worker, not here, so a
// later flow can still announce it.
void CNetworkAppsContextProviderService::OnFlow(const std::shared_ptr<PYXFlowObject>& flow) {
    if (m_running && m_queue.Push(NETWORK_APP_RECORD{flow->pid, flow->processName}) != LV_SUCCESS) {
        LOG_ERROR("CNetworkAppsContextProviderService::OnFlow Unable to insert data into the tuple queue as - %s",
                  "Q is full.");
    }
}

// A start while the worker runs creates no second thread, since assigning over a joinable
// std::thread ends the process. It still clears the list, so that a peer that joins late hears of
// processes announced before.
LV_STATUSCODE CNetworkAppsContextProviderService::start() {
    if (!m_running) {
        try {
            m_thread = std::thread([this] { mainThreadProc(); });
        } catch (const std::system_error& error) {
            LOG_ERROR("CNetworkAppsContextProviderService::CNetworkAppsContextProviderService Caught exception: %s.",
                      error.what());
            // m_running is still false here, so a later start can try again.
            return LV_FAILURE;
        }
        m_running = true;
        m_ownerEvent.Set();
    }
    return resetSentApps();
}

LV_STATUSCODE CNetworkAppsContextProviderService::stop(uint32_t /*identity*/, int16_t peerNumber) {
    if (!m_running) {
        return LV_SUCCESS;
    }
    // With a negative number no peer is disconnected and the worker runs on; only the list is
    // cleared.
    if (peerNumber >= 0) {
        if (disconnectPeer(peerNumber) != LV_SUCCESS) {
            LOG_WARNING(
                "CNetworkAppsContextProviderService::stop Unable to disconnect peer even after it requested to stop "
                "the network apps context");
        }
        if (!ArePeersConnected()) {
            stopThread();
            m_ownerEvent.Set();
        }
    }
    return resetSentApps();
}

void CNetworkAppsContextProviderService::OnNewMessageReceived(const IPC_MESSAGE& message) {
    if (message.id == RESET_REQUEST) {
        resetSentApps();
    } else {
        LOG_WARNING(
            "CNetworkAppsContextProviderService::OnNewMessageReceived Invalid messsage received from subscriber");
    }
}

// The destructor relies on this to join the worker, because destroying a joinable std::thread ends
// the process.
void CNetworkAppsContextProviderService::resetNetworkAppsContextProviderService() {
    stopChannel();
    if (m_running) {
        stopThread();
        resetSentApps();
    }
}

// Clears the flag first, so that OnFlow stops queueing, then wakes the worker and waits for it. Do
// not call this with m_mutex held: the worker may need it to finish a send, and the join would
// never return.
void CNetworkAppsContextProviderService::stopThread() {
    m_running = false;
    m_stopEvent.Set();
    m_thread.join();
}

void CNetworkAppsContextProviderService::mainThreadProc() try {
    // The stop event must stay first, as result 0 is read as the order to stop.
    const std::array events{&m_stopEvent, &m_queue.NotEmptyEvent()};
    for (;;) {
        // With records left, the wait only polls the events and then goes on to Pop. Three records
        // behind a single signal are thus all taken, without waiting for another signal.
        const uint32_t result = WaitForMultipleObjects(events, false, m_queue.IsEmpty() ? INFINITE : 0);
        if (result == 0) {
            LOG_INFO("Network Apps Context - Shutdown Event received.");
            return;
        }
        if (result == WAIT_FAILED) {
            LOG_WARNING("Network Apps Context - Invalid event received.");
        } else if (NETWORK_APP_RECORD app; m_queue.Pop(app) == LV_SUCCESS) {
            sendNetworkApp(app);
        }
    }
} catch (const std::exception& error) {
    LOG_ERROR("Caught exception: %s.", error.what());
}

LV_STATUSCODE CNetworkAppsContextProviderService::sendNetworkApp(const NETWORK_APP_RECORD& app) {
    const std::lock_guard lock(m_mutex);
    // The name is compared as well because pids are reused: if 812 was sent as "curl" and now
    // belongs to "ssh", it is announced again.
    if (const auto sent = m_sentApps.find(app.pid); sent != m_sentApps.end() && sent->second == app.name) {
        return LV_SUCCESS;
    }
    // Checked before the insertion, so the list never exceeds the limit. The reset locks m_mutex
    // again, which works because it is recursive, and peers are told of it before they get this
    // record.
    if (m_sentApps.size() >= kMaxSentApps) {
        resetSentApps();
    }
    m_sentApps[app.pid] = app.name;

    // For "curl" this is 4 + 4 + 1 = 9 bytes.
    Bytes record(sizeof app.pid + app.name.size() + 1);
    ByteWriter(record).Write(app.pid).WriteBytes(AsBytes(app.name)).Write<uint8_t>(0);
    return sendNotification(NETWORK_APP, record);
}

LV_STATUSCODE CNetworkAppsContextProviderService::sendNotification(MESSAGE_ID id, ByteView payload) {
    if (sendToAllPeers({.id = id, .payload = payload}) != LV_SUCCESS) {
        LOG_WARNING("CNetworkAppsContextProviderService::sendNotification Unable to send the message to all the peers");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

// Without peers there is nobody to tell, and that counts as success, as after the last peer has
// left.
LV_STATUSCODE CNetworkAppsContextProviderService::sendResetNotification() {
    return ArePeersConnected() ? sendNotification(RESET_NOTIFICATION, {}) : LV_SUCCESS;
}

// One lock covers the clearing and the notification, so no announcement can slip in between.
LV_STATUSCODE CNetworkAppsContextProviderService::resetSentApps() {
    const std::lock_guard lock(m_mutex);
    m_sentApps.clear();
    return sendResetNotification();
}
