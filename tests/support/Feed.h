#pragma once

#include <optional>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/System/UniqueFd.h"

// Plays the flow collector: one socket that sends to the daemon's port.
class Feed {
public:
    // With `owner`, the kernel takes the socket for that user's.
    explicit Feed(std::optional<uid_t> owner = {}, uint16_t localPort = 0);

    void SendBytes(ByteView bytes) const;

    template <typename Datagram>
    void Send(const Datagram& datagram) const {
        SendBytes({reinterpret_cast<const uint8_t*>(&datagram), sizeof datagram});
    }

    uint16_t Port() const;

private:
    UniqueFd m_socket;
};
