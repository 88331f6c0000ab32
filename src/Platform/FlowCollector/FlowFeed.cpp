#include "Platform/FlowCollector/FlowFeed.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "Platform/FlowCollector/SystemCall.h"
#include "Platform/System/UdpSockets.h"

namespace {

constexpr uint32_t kMarkerInterimReport = 1;

// Together these stay below both the agent's queue and a socket buffer of the default size.
constexpr size_t kBatch = 48;
constexpr uint32_t kNearlyAllRead = 32 * 1024;

bool isIPv4(const __u32 (&address)[4]) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
}

FLOW_SOCKADDR toSocketAddress(const __u32 (&address)[4], uint16_t port, bool ipv4) {
    FLOW_SOCKADDR result{};
    result.length = ipv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    result.family = ipv4 ? kFamilyIPv4 : kFamilyIPv6;
    result.port = port;
    if (ipv4) {
        std::memcpy(result.ipv4, &address[3], sizeof result.ipv4);
    } else {
        std::memcpy(result.ipv6, address, sizeof result.ipv6);
    }
    return result;
}

void setName(FLOW_PROCESS& process, std::string_view name) {
    process.nameLength = static_cast<uint16_t>(name.copy(process.name, sizeof process.name));
}

} // namespace

FlowFeed::FlowFeed(HostNames& hosts)
    : m_hosts(hosts), m_socket(Checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), "socket")) {}

void FlowFeed::Connect(const APPFLOW_ENDPOINT& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address, sizeof endpoint.address);
    Checked(connect(m_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), "reaching the endpoint");
}

void FlowFeed::SendNotice(uint32_t pid) {
    PYX_PID_INFO notice;
    notice.pid = pid;
    send(&notice, sizeof notice);
}

void FlowFeed::Queue(const Flow& flow, std::string_view names, bool final) {
    // A later report makes up for an interim one, so these leave room for the final ones.
    if (m_backlog.size() < (final ? kCapacity : kCapacity / 2)) {
        m_backlog.push_back({flow, std::string(names), final});
    } else {
        ++m_lost;
    }
}

void FlowFeed::SendBacklog(BootTime now) {
    if (HasBacklog()) {
        followWallClock();
    }
    while (HasBacklog() && (m_credit > 0 || renewCredit(now))) {
        const APP_FLOW datagram = encode(m_backlog.front());
        m_lost += send(&datagram, sizeof datagram) ? 0 : 1;
        m_backlog.pop_front();
        --m_credit;
    }
}

bool FlowFeed::IsAllRead() const {
    return !HasBacklog() && UdpSockets::UnreadByPeer(m_socket.Get()) == 0;
}

bool FlowFeed::renewCredit(BootTime now) {
    if (now - m_lastRenewal < kPace) {
        return false;
    }
    m_lastRenewal = now;
    // Other users' datagrams are dropped before they reach that socket (bpf/FeedGuard.h), so what waits there is ours
    // or that of another feed of root's.
    m_credit = UdpSockets::UnreadByPeer(m_socket.Get()) <= kNearlyAllRead ? kBatch : 0;
    return m_credit > 0;
}

// Two clocks cannot be read at the same instant. Their difference is kept until the wall clock has really been set, so
// that all reports on a flow give the same start.
void FlowFeed::followWallClock() {
    using namespace std::chrono_literals;
    BootTime boot{};
    std::chrono::nanoseconds wall{};
    do {
        boot = BootTimeNow();
        wall = std::chrono::system_clock::now().time_since_epoch();
    } while (BootTimeNow() - boot > 100us); // We were interrupted.
    if (std::chrono::abs(wall - boot - m_bootSinceEpoch) > 1ms) {
        m_bootSinceEpoch = wall - boot;
    }
}

APP_FLOW FlowFeed::encode(const Report& report) {
    const auto microseconds = [this](uint64_t time) {
        return std::chrono::duration_cast<std::chrono::microseconds>(m_bootSinceEpoch + BootTime(time)).count();
    };
    const Flow& flow = report.flow;
    const bool ipv4 = isIPv4(flow.key.remote);
    APP_FLOW datagram;
    datagram.local = toSocketAddress(flow.key.local, flow.key.localPort, ipv4);
    datagram.remote = toSocketAddress(flow.key.remote, flow.key.remotePort, ipv4);
    datagram.family = datagram.remote.family;
    datagram.protocol = flow.key.protocol;
    datagram.bytesIn = flow.bytesIn;
    datagram.bytesOut = flow.bytesOut;
    datagram.pid = flow.pid;
    datagram.parentPid = flow.parentPid;
    datagram.startMicroseconds = microseconds(flow.start);
    datagram.endMicroseconds = microseconds(flow.end);
    datagram.initiator = flow.inbound != 0 ? kInitiatorRemote : 0;
    datagram.statisticsMarker = report.final ? kMarkerFinalReport : kMarkerInterimReport;

    ByteReader names(AsBytes(report.names));
    setName(datagram.process, names.TakeTerminated());
    setName(datagram.parent, names.TakeTerminated());
    if (flow.inbound == 0) {
        const std::string_view host = m_hosts.NameAt(std::bit_cast<ResolvedAddress>(flow.key.remote), flow.start);
        host.copy(datagram.destinationHost, sizeof datagram.destinationHost - 1);
    }
    return datagram;
}

// A refusal is the news that an earlier datagram found nobody listening.
bool FlowFeed::send(const void* datagram, size_t size) {
    const auto attempt = [&] { return ::send(m_socket.Get(), datagram, size, 0) >= 0; };
    if (attempt()) {
        return true;
    }
    if (errno != ECONNREFUSED) {
        return false;
    }
    ++m_lost;
    return attempt();
}
