#include "Platform/System/UdpSockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>

#include "Platform/System/UniqueFd.h"

std::optional<uid_t> UdpSockets::FindOwner(const sockaddr_in& from, const sockaddr_in& to) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_UDP;
    // The kernel finds the socket that would receive a datagram, so ask about an answer to the sender.
    request.body.id.idiag_src[0] = to.sin_addr.s_addr;
    request.body.id.idiag_sport = to.sin_port;
    request.body.id.idiag_dst[0] = from.sin_addr.s_addr;
    request.body.id.idiag_dport = from.sin_port;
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
    return answer.body.idiag_uid;
}

void UdpSockets::EnlargeReceiveBuffer(int socket, int bytes) {
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

uint32_t UdpSockets::DroppedDatagrams(int socket) {
    std::array<uint32_t, SK_MEMINFO_VARS> counters{};
    socklen_t size = sizeof counters;
    getsockopt(socket, SOL_SOCKET, SO_MEMINFO, counters.data(), &size);
    return counters[SK_MEMINFO_DROPS];
}
