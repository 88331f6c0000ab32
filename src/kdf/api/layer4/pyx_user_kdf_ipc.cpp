#include "kdf/api/layer4/pyx_user_kdf_ipc.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cinttypes>
#include <initializer_list>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Platform/FlowCollector/FeedBacklog.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/Scheduling.h"
#include "Platform/System/UdpSockets.h"

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using boost::system::error_code;

namespace {

// Holds thousands of reports while the thread hashes a large executable or waits for room in the flow queue.
constexpr int kReceiveBufferBytes = 8 << 20;
constexpr uint64_t kMaxDatagramsInBuffer = 2 * kReceiveBufferBytes / sizeof(APP_FLOW);
constexpr auto kStopWait = 1s;
constexpr auto kDeliveryAtStop = 900ms;
constexpr auto kNoticesWaitAtMost = 1ms; // For the flows of a batch to be handled.

// Readable while any of the sockets is. Throws std::system_error when it fails.
int readinessOf(std::initializer_list<int> sockets) {
    UniqueFd set(epoll_create1(EPOLL_CLOEXEC));
    if (!set) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    for (const int socket : sockets) {
        epoll_event event{.events = EPOLLIN, .data = {.fd = socket}};
        if (epoll_ctl(set.Get(), EPOLL_CTL_ADD, socket, &event) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
    }
    return set.Release();
}

// Whether the socket became readable before the deadline.
bool awaitReadable(int socket, std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) {
        return false;
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec timeout{seconds.count(), std::chrono::nanoseconds(left - seconds).count()};
    pollfd watched{socket, POLLIN, 0};
    return ppoll(&watched, 1, &timeout, nullptr) > 0;
}

const sockaddr_in& toSockaddr(const udp::endpoint& endpoint) {
    return *reinterpret_cast<const sockaddr_in*>(endpoint.data());
}

// A datagram of one type may arrive with the size of the other.
template <typename Datagram>
Datagram copyOf(ByteView bytes) {
    Datagram datagram;
    std::memcpy(static_cast<void*>(&datagram), bytes.data(), std::min(bytes.size(), sizeof datagram));
    return datagram;
}

void logFlowData(const APP_FLOW& flow) {
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) {
        LOG_ERROR("Unknown protocol in the flow data!!!");
    }
}

void reportLosses(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("Lost %" PRIu64 " datagram(s) that arrived faster than they could be handled", count);
    }
}

} // namespace

struct PyxUserKdfIpc::Io {
    boost::asio::io_context context{1};
    udp::socket socket{context};
    boost::asio::posix::stream_descriptor arrivals{context}; // Of the port and of the own channel.
    boost::asio::steady_timer reviewTimer{context};
};

PyxUserKdfIpc::PyxUserKdfIpc(uint16_t port, FlowCallback onFlow, PidCallback onPid, BatchCallback onBatch,
                             ReviewCallback onReview, LV_STATUSCODE& status)
    : m_onFlow(std::move(onFlow)),
      m_onPid(std::move(onPid)),
      m_onBatch(std::move(onBatch)),
      m_onReview(std::move(onReview)),
      m_io(std::make_unique<Io>()) {
    for (size_t index = 0; index < kBatchSize; ++index) {
        m_arrivals[index].buffer = m_buffers[index];
    }
    status = LV_FAILURE;
    const udp::endpoint local(boost::asio::ip::address_v4::loopback(), port);
    try {
        m_io->socket.open(udp::v4());
        m_io->socket.set_option(udp::socket::reuse_address(false));
        m_io->socket.non_blocking(true);
        m_io->socket.bind(local);
    } catch (const boost::system::system_error& error) {
        LOG_ERROR("socket error: %d", error.code().value());
        return;
    }
    if (!UdpSockets::FindOwner(toSockaddr(local), toSockaddr(local))) {
        LOG_ERROR("The kernel does not tell who owns a UDP socket (udp_diag), so no sender could be verified");
        return;
    }
    UdpSockets::EnlargeReceiveBuffer(m_io->socket.native_handle(), kReceiveBufferBytes);
    try {
        OwnFeed::Channels own = OwnFeed::Open();
        m_own = std::move(own.receiving);
        m_ownSending = std::move(own.sending);
        m_io->arrivals.assign(readinessOf({m_io->socket.native_handle(), m_own.notices.Get(), m_own.reports.Get()}));
    } catch (const std::system_error& error) {
        LOG_ERROR("The flow collector's own channel cannot be made: %s", error.what());
        return;
    }
    m_senders.emplace(toSockaddr(local));
    startReceive();
    scheduleReview();
    status = LV_SUCCESS;
}

PyxUserKdfIpc::~PyxUserKdfIpc() {
    if (!Stop()) {
        m_thread.wait();
    }
}

bool PyxUserKdfIpc::Start() {
    try {
        m_thread = std::async(std::launch::async, [this] { ioservice_thread(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool PyxUserKdfIpc::Stop() {
    if (!m_thread.valid()) {
        return true;
    }
    boost::asio::post(m_io->context, [this] {
        m_stopping = true;
        m_io->socket.cancel();
        m_io->arrivals.cancel();
        m_io->reviewTimer.cancel();
    });
    return m_thread.wait_for(kStopWait) == std::future_status::ready;
}

void PyxUserKdfIpc::ioservice_thread() {
    LOG_INFO("Starting ioservice_thread");
    LOG_INFO("ioservice_thread running...");
    PreferPromptWakeUps();
    // A callback that throws costs its own datagram, not all later ones.
    for (bool done = false; !done;) {
        try {
            m_io->context.run();
            done = true;
            deliverRemainder();
        } catch (const std::exception& error) {
            LOG_ERROR("ioservice_thread error '%s'", error.what());
            startReceive();
        }
    }
    LOG_INFO("ioservice_thread done");
}

// A full batch may have left more behind, which the socket does not announce again, and after gathering there is most
// likely more: both are taken without waiting. A batch that a callback broke off by throwing goes on with the datagram
// after that one.
void PyxUserKdfIpc::startReceive() {
    if (m_stopping) {
        return;
    }
    if (m_handled < m_arrived) {
        boost::asio::post(m_io->context, [this] {
            deliverBatch();
            startReceive();
        });
    } else if (m_arrived == kBatchSize || m_gathered) {
        boost::asio::post(m_io->context, [this] {
            receiveBatch();
            startReceive();
        });
    } else {
        m_io->arrivals.async_wait(boost::asio::posix::descriptor::wait_read, [this](error_code error) {
            if (!error) {
                receiveBatch();
            }
            startReceive();
        });
    }
}

void PyxUserKdfIpc::receiveBatch() {
    takeNotices();
    m_arrived = takeArrived();
    m_handled = 0;
    deliverBatch();
}

// The own channel first: the port serves only a feed of root's besides.
size_t PyxUserKdfIpc::takeArrived() {
    m_ownArrived = UdpSockets::TakeArrived(m_own.reports.Get(), m_arrivals);
    if (m_ownArrived == kBatchSize) {
        return m_ownArrived;
    }
    return m_ownArrived +
           UdpSockets::TakeArrived(m_io->socket.native_handle(), std::span(m_arrivals).subspan(m_ownArrived));
}

// Every notice of the own channel comes before the flows of its process, which are taken after it. All are taken, since
// the wait for the next batch is ended only by a new arrival; the kernel announces a program at most once a second.
void PyxUserKdfIpc::takeNotices() {
    std::array<std::array<uint8_t, sizeof(PYX_PID_INFO)>, kBatchSize> buffers{};
    std::array<UdpSockets::Arrival, kBatchSize> notices;
    for (size_t index = 0; index < kBatchSize; ++index) {
        notices[index].buffer = buffers[index];
    }
    for (size_t taken = kBatchSize; taken == kBatchSize;) {
        taken = UdpSockets::TakeArrived(m_own.notices.Get(), notices);
        for (size_t index = 0; index < taken; ++index) {
            processPyxData({notices[index].buffer.data(), notices[index].size});
        }
    }
}

// The lookups for a batch of flows can take milliseconds, which a notice's process may not outlast.
void PyxUserKdfIpc::deliverBatch() {
    auto noticesTaken = std::chrono::steady_clock::now();
    while (m_handled < m_arrived) {
        handleArrival(m_handled++);
        if (const auto now = std::chrono::steady_clock::now(); now - noticesTaken > kNoticesWaitAtMost) {
            takeNotices();
            noticesTaken = now;
        }
    }
    if (m_arrived > 0 && m_onBatch) {
        m_onBatch();
    }
    gatherUnderLoad();
}

// Reports are left to gather, but a notice is handed over as it arrives: its process may be gone by the end.
void PyxUserKdfIpc::gatherUnderLoad() {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::microseconds gather =
        m_pace.Taken(now, m_arrived, std::exchange(m_notices, 0), FeedBacklog::Reports());
    m_gathered = gather.count() > 0;
    for (const auto end = now + gather; m_gathered && awaitReadable(m_own.notices.Get(), end);) {
        takeNotices();
    }
}

void PyxUserKdfIpc::handleArrival(size_t index) {
    if (index < m_ownArrived) {
        handleOwnReport(m_arrivals[index]);
    } else {
        handleReceiveFrom(m_arrivals[index]);
    }
}

// Only the daemon's own collector can send on that channel, so its reports need no check of their sender.
void PyxUserKdfIpc::handleOwnReport(const UdpSockets::Arrival& arrival) {
    if (arrival.size != sizeof(OWN_APP_FLOW)) {
        LOG_ERROR("Received %zu bytes from the flow collector, which sends %zu", arrival.size, sizeof(OWN_APP_FLOW));
        return;
    }
    OWN_APP_FLOW report;
    std::memcpy(static_cast<void*>(&report), arrival.buffer.data(), sizeof report);
    logFlowData(report.flow);
    if (m_onFlow) {
        m_onFlow(report.flow, &report.facts);
    }
}

void PyxUserKdfIpc::handleReceiveFrom(const UdpSockets::Arrival& arrival) {
    if (!m_senders->Admits(arrival.sender)) {
        return;
    }
    const size_t size = arrival.size;
    if (size == sizeof(APP_FLOW) || size == sizeof(PYX_PID_INFO)) {
        processPyxData({arrival.buffer.data(), size});
    } else if (size > sizeof(APP_FLOW)) {
        if (refuse(FeedRefusals::kTooLong)) {
            LOG_INFO("Received %lu bytes (more than expected (%lu), ignoring data)\n", size, sizeof(APP_FLOW));
        }
    } else if (refuse(FeedRefusals::kTooShort)) {
        LOG_ERROR("Received %lu bytes (too little)\n", size);
    }
}

// Each refusal names its fault in a line of its own only now and then (FeedRefusals).
void PyxUserKdfIpc::processPyxData(ByteView datagram) {
    const auto header = copyOf<DATAGRAM_HEADER>(datagram);
    if (header.type == DATAGRAM_PID_INFO) {
        if (header.version != kDatagramVersion) {
            if (refuse(FeedRefusals::kNoticeVersion)) {
                LOG_ERROR("Unknown version of the pid info message: %u - ignoring the message.", header.version);
            }
        } else if (header.length != sizeof(PYX_PID_INFO) || datagram.size() != header.length) {
            if (refuse(FeedRefusals::kNoticeLength)) {
                LOG_ERROR("Invalid total length in the pid info message: %u - ignoring the message.", header.length);
            }
        } else if (m_onPid) {
            ++m_notices;
            m_onPid(copyOf<PYX_PID_INFO>(datagram));
        }
    } else if (header.type == DATAGRAM_APP_FLOW) {
        if (header.version != kDatagramVersion) {
            if (refuse(FeedRefusals::kFlowVersion)) {
                LOG_ERROR("Unknown version of the flow data: %u - ignoring the data.", header.version);
            }
        } else if (header.length != sizeof(APP_FLOW) || datagram.size() != header.length) {
            if (refuse(FeedRefusals::kFlowLength)) {
                LOG_ERROR("Invalid total length in the flow data: %u - ignoring the data.", header.length);
            }
        } else {
            processFlow(copyOf<APP_FLOW>(datagram));
        }
    } else if (refuse(FeedRefusals::kUnknownType)) {
        LOG_ERROR("Unknown type of datagram: %u - ignoring it.", header.type);
    }
}

// A flow record holds one protocol number and the address of one of the two families.
void PyxUserKdfIpc::processFlow(const APP_FLOW& flow) {
    if (flow.family != kFamilyIPv4 && flow.family != kFamilyIPv6) {
        if (refuse(FeedRefusals::kFamily)) {
            LOG_ERROR("Unknown address family in the flow data: %u - ignoring the data.", flow.family);
        }
    } else if (flow.protocol > UINT8_MAX) {
        if (refuse(FeedRefusals::kProtocol)) {
            LOG_ERROR("Invalid protocol in the flow data: %u - ignoring the data.", flow.protocol);
        }
    } else {
        logFlowData(flow);
        if (m_onFlow) {
            m_onFlow(flow, nullptr);
        }
    }
}

bool PyxUserKdfIpc::refuse(FeedRefusals::Kind kind) {
    return m_refusals.Refuse(kind, std::chrono::steady_clock::now());
}

void PyxUserKdfIpc::scheduleReview() {
    m_io->reviewTimer.expires_after(1s);
    m_io->reviewTimer.async_wait([this](error_code error) {
        if (m_stopping) {
            return;
        }
        m_senders->Review(m_io->socket.available(error) > 0);
        countKernelDrops();
        const auto now = std::chrono::steady_clock::now();
        reportLosses(m_lost.TakeWhenSettled(now));
        m_refusals.ReportDue(now);
        if (m_onReview) {
            m_onReview();
        }
        scheduleReview();
    });
}

// What there is no time for is only counted. A sender that never pauses must not hold up the stop.
void PyxUserKdfIpc::deliverRemainder() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryAtStop;
    uint64_t taken = 0;
    do {
        while (m_handled < m_arrived) {
            if (std::chrono::steady_clock::now() < deadline) {
                handleArrival(m_handled++);
            } else {
                m_lost.Add(m_arrived - std::exchange(m_handled, m_arrived));
            }
        }
        if (m_onBatch) {
            m_onBatch();
        }
        if (taken < kMaxDatagramsInBuffer) {
            takeNotices();
        }
        m_arrived = taken < kMaxDatagramsInBuffer ? takeArrived() : 0;
        m_handled = 0;
        taken += m_arrived;
    } while (m_arrived > 0);
    countKernelDrops();
    reportLosses(m_lost.Take());
    m_refusals.ReportAtStop();
    m_senders->ReportAtStop();
}

void PyxUserKdfIpc::countKernelDrops() {
    const uint32_t drops = UdpSockets::DroppedDatagrams(m_io->socket.native_handle());
    m_lost.Add(drops - std::exchange(m_kernelDrops, drops));
}
