#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

// What only the kernel can tell about, or do to, a UDP socket. Any thread.
namespace UdpSockets {

// A socket as the kernel names it: the cookie is never given to another socket until the machine restarts.
struct Socket {
    uint64_t cookie = 0;
    uid_t owner = 0;
};

// The socket at `from` that can send to `to`; nothing when there is no such socket any more.
std::optional<Socket> FindSender(const sockaddr_in& from, const sockaddr_in& to);

// The user whose socket at `from` can send to `to`; nothing when there is no such socket any more.
std::optional<uid_t> FindOwner(const sockaddr_in& from, const sockaddr_in& to);

// How much of its receive buffer the peer of a connected socket has in use; 0 if there is none on this machine.
uint32_t UnreadByPeer(int socket);

// Goes beyond the system's limit where the process has the right to, and up to that limit otherwise.
void EnlargeReceiveBuffer(int socket, int bytes);

// One datagram taken from a socket, into a buffer of the caller's. Longer datagrams are cut to the buffer.
struct Arrival {
    std::span<uint8_t> buffer;
    size_t size = 0;
    sockaddr_in sender{};
};

// Takes as many of the datagrams that have arrived as there are arrivals, in one system call and without waiting.
// Returns how many it took: fewer than asked for means that none is left.
size_t TakeArrived(int socket, std::span<Arrival> arrivals);

// How many datagrams have found the socket's receive buffer full. The count wraps.
uint32_t DroppedDatagrams(int socket);

} // namespace UdpSockets
