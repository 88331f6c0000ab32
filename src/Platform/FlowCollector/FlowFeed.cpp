#include "Platform/FlowCollector/FlowFeed.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <bit>
#include <cstring>

#include "Platform/FlowCollector/SystemCall.h"
#include "Platform/System/UdpSockets.h"

namespace {

constexpr uint32_t kMarkerInterimReport = 1;

// Other users' datagrams are dropped before they reach the endpoint's socket (bpf/FeedGuard.h), so what waits there is
// ours or that of another feed of root's.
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

// The kernel keeps a device's major number in the bits above its 20 bits of minor number; dev_t has its own layout.
uint64_t userDevice(uint32_t kernelDevice) {
    constexpr uint32_t kMinorBits = 20;
    return makedev(kernelDevice >> kMinorBits, kernelDevice & ((1U << kMinorBits) - 1));
}

void setName(FLOW_PROCESS& process, std::string_view name) {
    process.nameLength = static_cast<uint16_t>(name.copy(process.name, sizeof process.name));
}

} // namespace

// Without the own channel, notices wait in one socket behind the reports, so their grant never grows.
FlowFeed::FlowFeed(HostNames& hosts, OwnFeed::Ends own)
    : m_hosts(hosts), m_own(std::move(own)), m_credit(static_cast<bool>(m_own)) {
    if (!m_own) {
        m_socket.Reset(Checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), "socket"));
    }
}

void FlowFeed::Connect(const APPFLOW_ENDPOINT& endpoint) {
    if (m_own) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address, sizeof endpoint.address);
    Checked(connect(m_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), "reaching the endpoint");
}

void FlowFeed::SendNotice(uint32_t pid) {
    if (!m_own) {
        PYX_PID_INFO notice;
        notice.pid = pid;
        send(&notice, sizeof notice);
        return;
    }
    // The kernel announces a program at most once a second for each pid, so this bound is reached only by a listener
    // that has stopped reading; a notice that finds no room costs a lookup ahead of the flow, not the flow.
    if (m_heldNotices.size() < kCapacity) {
        m_heldNotices.push_back(pid);
    }
    sendHeldNotices();
}

void FlowFeed::sendHeldNotices() {
    while (!m_heldNotices.empty()) {
        PYX_PID_INFO notice;
        notice.pid = m_heldNotices.front();
        if (::send(m_own.notices.Get(), &notice, sizeof notice, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        m_heldNotices.pop_front();
    }
}

void FlowFeed::Queue(const Flow& flow, std::string_view names, bool final) {
    // A later report makes up for an interim one, so these leave room for the final ones.
    if (m_backlog.Size() >= (final ? kCapacity : kCapacity / 2)) {
        ++m_lost;
    } else if (m_shares.Admit(flow.user, m_backlog.Size())) {
        m_backlog.Push(flow.user, {flow, std::string(names), final});
    }
}

void FlowFeed::SendBacklog(BootTime now) {
    if (HasBacklog()) {
        followWallClock();
    }
    if (m_own) {
        sendHeldNotices();
    }
    const auto readUp = [this] { return unreadByPeer() <= kNearlyAllRead; };
    while (m_heldNotices.empty() && !m_backlog.Empty() && m_credit.Left(now, readUp)) {
        const Sent sent = sendReport(m_backlog.Front());
        if (sent == Sent::Later) {
            m_credit.Withdraw();
            return;
        }
        m_lost += sent == Sent::Never ? 1 : 0;
        m_shares.Leave(m_backlog.FrontUser());
        m_backlog.Pop();
        m_credit.Spend();
    }
}

bool FlowFeed::IsAllRead() const {
    return !HasBacklog() && unreadByPeer() == 0 && (!m_own || OwnFeed::UnreadByPeer(m_own.notices.Get()) == 0);
}

// A report for which the own channel has no room waits for the next credit: the channel is full only when the listener
// has stopped reading.
FlowFeed::Sent FlowFeed::sendReport(const Report& report) {
    if (!m_own) {
        const APP_FLOW datagram = encode(report);
        return send(&datagram, sizeof datagram) ? Sent::Yes : Sent::Never;
    }
    const Flow& flow = report.flow;
    const OWN_APP_FLOW datagram{encode(report),
                                {.user = flow.user,
                                 .programDevice = flow.programInode != 0 ? userDevice(flow.programDevice) : 0,
                                 .programInode = flow.programInode}};
    if (::send(m_own.reports.Get(), &datagram, sizeof datagram, 0) >= 0) {
        return Sent::Yes;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Later : Sent::Never;
}

uint32_t FlowFeed::unreadByPeer() const {
    return m_own ? OwnFeed::UnreadByPeer(m_own.reports.Get()) : UdpSockets::UnreadByPeer(m_socket.Get());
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
