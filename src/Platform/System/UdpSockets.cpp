#include "Platform/System/UdpSockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "Platform/System/UniqueFd.h"

namespace {

// The socket that would receive such a datagram.
std::optional<inet_diag_msg> findReceiver(const sockaddr_in& source, const sockaddr_in& destination) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_UDP;
    request.body.id.idiag_src[0] = source.sin_addr.s_addr;
    request.body.id.idiag_sport = source.sin_port;
    request.body.id.idiag_dst[0] = destination.sin_addr.s_addr;
    request.body.id.idiag_dport = destination.sin_port;
    request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    struct {
        nlmsghdr header;
        inet_diag_msg body;
    } answer{};
    const UniqueFd kernel(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (send(kernel.Get(), &request, sizeof request, 0) < 0 ||
        recv(kernel.Get(), &answer, sizeof answer, 0) != sizeof answer ||
        answer.header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return std::nullopt;
    }
    return answer.body;
}

} // namespace

std::optional<UdpSockets::Socket> UdpSockets::FindSender(const sockaddr_in& from, const sockaddr_in& to) {
    // The sender is whoever would receive an answer.
    const std::optional<inet_diag_msg> sender = findReceiver(to, from);
    if (!sender) {
        return std::nullopt;
    }
    const auto& cookie = sender->id.idiag_cookie;
    return Socket{cookie[0] | uint64_t{cookie[1]} << 32, sender->idiag_uid};
}

std::optional<uid_t> UdpSockets::FindOwner(const sockaddr_in& from, const sockaddr_in& to) {
    const std::optional<Socket> sender = FindSender(from, to);
    return sender ? std::optional(sender->owner) : std::nullopt;
}

uint32_t UdpSockets::UnreadByPeer(int socket) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t size = sizeof own;
    getsockname(socket, reinterpret_cast<sockaddr*>(&own), &size);
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size);
    const std::optional<inet_diag_msg> receiver = findReceiver(own, peer);
    return receiver ? receiver->idiag_rqueue : 0;
}

void UdpSockets::EnlargeReceiveBuffer(int socket, int bytes) {
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

size_t UdpSockets::TakeArrived(int socket, std::span<Arrival> arrivals) {
    constexpr size_t kMostAtOnce = 64;
    std::array<iovec, kMostAtOnce> buffers{};
    std::array<mmsghdr, kMostAtOnce> messages{};
    const size_t asked = std::min(arrivals.size(), kMostAtOnce);
    for (size_t index = 0; index < asked; ++index) {
        buffers[index] = {arrivals[index].buffer.data(), arrivals[index].buffer.size()};
        messages[index].msg_hdr.msg_iov = &buffers[index];
        messages[index].msg_hdr.msg_iovlen = 1;
        messages[index].msg_hdr.msg_name = &arrivals[index].sender;
        messages[index].msg_hdr.msg_namelen = sizeof arrivals[index].sender;
    }
    const int taken = recvmmsg(socket, messages.data(), static_cast<unsigned>(asked), MSG_DONTWAIT, nullptr);
    for (int index = 0; index < taken; ++index) {
        arrivals[index].size = messages[index].msg_len;
    }
    return static_cast<size_t>(std::max(taken, 0));
}

uint32_t UdpSockets::DroppedDatagrams(int socket) {
    std::array<uint32_t, SK_MEMINFO_VARS> counters{};
    socklen_t size = sizeof counters;
    getsockopt(socket, SOL_SOCKET, SO_MEMINFO, counters.data(), &size);
    return counters[SK_MEMINFO_DROPS];
}
