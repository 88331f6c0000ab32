#pragma once

#include <cstdint>
#include <utility>

#include "Platform/System/UniqueFd.h"

// The channel through which the daemon's own flow collector hands its datagrams to the listener: pairs of connected
// Unix datagram sockets, within the process. No other process can reach them, and what waits in them is charged to the
// sending socket's buffer alone, never to the machine's UDP memory, which any local user can use up. Process notices
// have a channel of their own, so that the listener can take them at once while it lets reports gather. Any thread.
namespace OwnFeed {

struct Ends {
    UniqueFd notices;
    UniqueFd reports;

    explicit operator bool() const { return notices && reports; }

    // Another pair of descriptors for the same sockets. Throws std::system_error when it fails.
    Ends Duplicate() const;
};

struct Channels {
    Ends sending;
    Ends receiving;
};

// Non-blocking at both ends. Throws std::system_error when it fails.
Channels Open();

// The bytes that a sending end has sent and the other end has not yet read.
uint32_t UnreadByPeer(int sendingEnd);

} // namespace OwnFeed
