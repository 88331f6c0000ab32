#include "Platform/Runtime/ContextProviderServiceBase.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <system_error>

#include "Platform/Runtime/Logger.h"

namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxRequestSize = 4096;
constexpr timeval kSendTimeout{1, 0};

Bytes encode(const IPC_MESSAGE& message) {
    Bytes packet(kHeaderSize + message.payload.size());
    ByteWriter out(packet);
    out.Write(message.version).Write(message.id).Write<uint32_t>(message.payload.size()).Write(message.flags);
    out.WriteBytes(message.payload);
    return packet;
}

std::optional<IPC_MESSAGE> decode(ByteView packet) {
    IPC_MESSAGE message;
    uint32_t length = 0;
    ByteReader in(packet);
    message.payload = in.Read(message.version).Read(message.id).Read(length).Read(message.flags).Rest();
    const bool valid = in.Ok() && message.version == IPC_MESSAGE().version && length == message.payload.size();
    return valid ? std::optional(message) : std::nullopt;
}

UniqueFd makeSocket() {
    return UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool isRootOrOurUser(const UniqueFd& peer) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return getsockopt(peer.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           (credentials.uid == 0 || credentials.uid == geteuid());
}

void reportRefusals(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("Refused %" PRIu64 " context peer(s): another user's, or one too many", count);
    }
}

} // namespace

CContextProviderServiceBase::CContextProviderServiceBase(uint32_t identity, uint32_t providerType,
                                                         std::vector<uint32_t> peerIdentities, uint32_t channelNumber,
                                                         uint32_t maxPeers, LV_STATUSCODE& status)
    : m_path("/opt/kavex/wardline/context-" + std::to_string(identity) + "-" + std::to_string(channelNumber) + ".sock"),
      m_providerType(providerType),
      m_peerIdentities(std::move(peerIdentities)),
      m_peers(maxPeers) {
    status = listenForPeers();
}

CContextProviderServiceBase::~CContextProviderServiceBase() {
    stopChannel();
    if (m_listener) {
        unlink(m_path.c_str());
    }
    reportRefusals(m_refusals.Take());
}

LV_STATUSCODE CContextProviderServiceBase::listenForPeers() {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    m_path.copy(address.sun_path, sizeof address.sun_path - 1);
    const auto* name = reinterpret_cast<const sockaddr*>(&address);

    // A socket file on which nobody answers was left behind by a crash.
    if (const UniqueFd probe = makeSocket(); connect(probe.Get(), name, sizeof address) != 0 && errno == ECONNREFUSED) {
        unlink(m_path.c_str());
    }
    UniqueFd listener = makeSocket();
    if (!listener || bind(listener.Get(), name, sizeof address) != 0 || chmod(m_path.c_str(), 0600) != 0 ||
        listen(listener.Get(), SOMAXCONN) != 0) {
        LOG_ERROR("Cannot listen for context peers on %s: %s", m_path.c_str(), std::strerror(errno));
        return LV_FAILURE;
    }
    m_listener = std::move(listener);
    return LV_SUCCESS;
}

LV_STATUSCODE CContextProviderServiceBase::startChannel() {
    try {
        m_stop.emplace();
        m_thread = std::thread([this] { serve(); });
    } catch (const std::system_error& error) {
        LOG_ERROR("Cannot start the context channel: %s", error.what());
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

void CContextProviderServiceBase::stopChannel() {
    if (m_thread.joinable()) {
        m_stop->Wake();
        m_thread.join();
    }
}

LV_STATUSCODE CContextProviderServiceBase::sendToAllPeers(const IPC_MESSAGE& message) {
    const Bytes packet = encode(message);
    LV_STATUSCODE status = LV_SUCCESS;
    const std::lock_guard lock(m_mutex);
    for (const Peer& peer : m_peers) {
        const int fd = peer.socket.Get();
        if (peer.identity && TEMP_FAILURE_RETRY(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL)) < 0) {
            shutdown(fd, SHUT_RDWR); // The channel thread sees this as the peer leaving.
            status = LV_FAILURE;
        }
    }
    return status;
}

LV_STATUSCODE CContextProviderServiceBase::disconnectPeer(int16_t peerNumber) {
    const std::lock_guard lock(m_mutex);
    if (peerNumber < 0 || peerNumber >= std::ssize(m_peers) || !m_peers[peerNumber].socket) {
        return LV_NOT_FOUND;
    }
    m_subscribers -= m_peers[peerNumber].identity ? 1 : 0;
    m_peers[peerNumber] = {};
    return LV_SUCCESS;
}

void CContextProviderServiceBase::serve() try {
    for (;;) {
        std::vector<pollfd> watched{{m_stop->Descriptor(), POLLIN, 0}, {m_listener.Get(), POLLIN, 0}};
        for (const Peer& peer : m_peers) {
            watched.push_back({peer.socket.Get(), POLLIN, 0});
        }
        if (TEMP_FAILURE_RETRY(poll(watched.data(), watched.size(), -1)) < 0) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (watched[0].revents != 0) {
            return;
        }
        for (size_t number = 0; number < m_peers.size(); ++number) {
            if (watched[2 + number].revents != 0) {
                OnMsgRecv(static_cast<int16_t>(number));
            }
        }
        if (watched[1].revents != 0) {
            acceptPeer();
        }
    }
} catch (const std::exception& error) {
    LOG_ERROR("The context channel has failed: %s", error.what());
}

void CContextProviderServiceBase::acceptPeer() {
    UniqueFd accepted(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
        // Out of descriptors: the connection stays pending, and trying again at once would spin.
        LOG_WARNING("Cannot accept a context peer: %s", std::strerror(errno));
        m_stop->Sleep(std::chrono::seconds(1));
        return;
    }
    const auto vacant = std::find_if(m_peers.begin(), m_peers.end(), [](const Peer& peer) { return !peer.socket; });
    if (vacant == m_peers.end() || !isRootOrOurUser(accepted)) {
        m_refusals.Add();
        reportRefusals(m_refusals.TakeIfDue(std::chrono::steady_clock::now()));
        return;
    }
    setsockopt(accepted.Get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    const std::lock_guard lock(m_mutex);
    vacant->socket = std::move(accepted);
}

void CContextProviderServiceBase::OnMsgRecv(int16_t peerNumber) {
    std::array<uint8_t, kMaxRequestSize> buffer{};
    const ssize_t size = recv(m_peers[peerNumber].socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    const std::optional<IPC_MESSAGE> message = decode(ByteView(buffer).first(std::max<ssize_t>(size, 0)));
    if (!message) {
        if (size > 0) {
            LOG_WARNING("Disconnecting a context peer that sent a malformed message");
        }
        dropPeer(peerNumber);
    } else if (m_peers[peerNumber].identity) {
        OnNewMessageReceived(*message);
    } else {
        subscribe(peerNumber, *message);
    }
}

void CContextProviderServiceBase::subscribe(int16_t peerNumber, const IPC_MESSAGE& message) {
    uint32_t identity = 0;
    uint32_t providerType = 0;
    if (message.id != kSubscribeMessage || !ByteReader(message.payload).Read(identity).Read(providerType).Ok() ||
        providerType != m_providerType || std::count(m_peerIdentities.begin(), m_peerIdentities.end(), identity) == 0) {
        LOG_WARNING("Disconnecting a context peer that sent no valid subscription");
        dropPeer(peerNumber);
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_peers[peerNumber].identity = identity;
        ++m_subscribers;
    }
    // The newcomer stays whatever the result, which may be about another subscriber.
    start();
}

void CContextProviderServiceBase::dropPeer(int16_t peerNumber) {
    if (const std::optional<uint32_t> identity = m_peers[peerNumber].identity) {
        stop(*identity, peerNumber);
    }
    disconnectPeer(peerNumber);
}
