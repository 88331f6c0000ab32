#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/LossTally.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/UniqueFd.h"
#include "Platform/System/Waker.h"

// One packet: the version, the id, the payload's length and the flags as u32 in host byte order, then the payload.
struct IPC_MESSAGE {
    uint32_t version = 3;
    uint32_t id = 0;
    uint32_t flags = 1; // Carried, and not interpreted.
    ByteView payload;
};

// The channel from a context provider to other modules of the suite: a SOCK_SEQPACKET Unix socket at
// /opt/kavex/wardline/context-IDENTITY-NUMBER.sock that only root and our own user can join. A peer's first message
// subscribes, and closing the connection ends the subscription.
//
// The channel has one thread, which calls start, stop and OnNewMessageReceived. A derived class therefore calls
// startChannel last in its constructor and stopChannel first in its destructor.
class CContextProviderServiceBase {
public:
    // Its payload is the peer's identity and the type of provider that it wants, both u32.
    static constexpr uint32_t kSubscribeMessage = 1;

    // Whether any peer has subscribed. Any thread; never blocks.
    bool ArePeersConnected() const { return m_subscribers > 0; }

protected:
    CContextProviderServiceBase(uint32_t identity, uint32_t providerType, std::vector<uint32_t> peerIdentities,
                                uint32_t channelNumber, uint32_t maxPeers, LV_STATUSCODE& status);
    virtual ~CContextProviderServiceBase();

    LV_STATUSCODE startChannel();

    // Peers stay connected, and can still be sent to.
    void stopChannel();

    // Any thread. A peer that does not take the message within a second is cut off, so that it knows it has missed one.
    LV_STATUSCODE sendToAllPeers(const IPC_MESSAGE& message);

    // Channel thread.
    LV_STATUSCODE disconnectPeer(int16_t peerNumber);

    // A peer has subscribed.
    virtual LV_STATUSCODE start() = 0;

    // A subscriber is leaving. It counts as connected until it is disconnected, at the latest after this call.
    virtual LV_STATUSCODE stop(uint32_t identity, int16_t peerNumber) = 0;

    virtual void OnNewMessageReceived(const IPC_MESSAGE& message) = 0;

private:
    struct Peer {
        UniqueFd socket;
        std::optional<uint32_t> identity; // Known once it has subscribed.
    };

    LV_STATUSCODE listenForPeers();
    void serve();
    void acceptPeer();
    void OnMsgRecv(int16_t peerNumber);
    void subscribe(int16_t peerNumber, const IPC_MESSAGE& message);
    void dropPeer(int16_t peerNumber);

    const std::string m_path;
    const uint32_t m_providerType;
    const std::vector<uint32_t> m_peerIdentities;
    UniqueFd m_listener;
    LossTally m_refusals;

    std::mutex m_mutex; // Guards m_peers, which only the channel thread changes, and so reads without it.
    std::vector<Peer> m_peers;
    std::atomic<uint32_t> m_subscribers = 0;

    std::optional<Waker> m_stop;
    std::thread m_thread;
};
