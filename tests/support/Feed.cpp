#include "support/Feed.h"

#include <system_error>

#include "kdf/api/layer4/Datagrams.h"
#include "support/Network.h"

Feed::Feed(std::optional<uid_t> owner, uint16_t localPort)
    : m_socket(ServerSocket(SOCK_DGRAM, "127.0.0.1", localPort)) {
    if (owner && fchown(m_socket.Get(), *owner, *owner) != 0) {
        throw std::system_error(errno, std::generic_category(), "fchown");
    }
}

void Feed::SendBytes(ByteView bytes) const {
    static const SocketAddress kDaemon("127.0.0.1", kFlowFeedPort);
    if (sendto(m_socket.Get(), bytes.data(), bytes.size(), 0, kDaemon.Get(), kDaemon.size) < 0) {
        throw std::system_error(errno, std::generic_category(), "sendto");
    }
}

uint16_t Feed::Port() const {
    return LocalPort(m_socket);
}
