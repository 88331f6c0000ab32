#include "kdf/api/layer4/pyx_user_kdf_ipc.h"

#include <algorithm>
#include <cinttypes>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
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
    boost::asio::steady_timer reviewTimer{context};
};

PyxUserKdfIpc::PyxUserKdfIpc(uint16_t port, FlowCallback onFlow, PidCallback onPid, BatchCallback onBatch,
                             LV_STATUSCODE& status)
    : m_onFlow(std::move(onFlow)),
      m_onPid(std::move(onPid)),
      m_onBatch(std::move(onBatch)),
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
        m_io->socket.async_wait(udp::socket::wait_read, [this](error_code error) {
            if (!error) {
                receiveBatch();
            }
            startReceive();
        });
    }
}

void PyxUserKdfIpc::receiveBatch() {
    m_arrived = UdpSockets::TakeArrived(m_io->socket.native_handle(), m_arrivals);
    m_handled = 0;
    deliverBatch();
}

void PyxUserKdfIpc::deliverBatch() {
    while (m_handled < m_arrived) {
        handleReceiveFrom(m_arrivals[m_handled++]);
    }
    if (m_arrived > 0 && m_onBatch) {
        m_onBatch();
    }
    gatherUnderLoad();
}

void PyxUserKdfIpc::gatherUnderLoad() {
    const std::chrono::microseconds gather =
        m_pace.Taken(std::chrono::steady_clock::now(), m_arrived, std::exchange(m_notices, 0), FeedBacklog::Reports());
    m_gathered = gather.count() > 0;
    if (m_gathered) {
        std::this_thread::sleep_for(gather);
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
            m_onFlow(flow);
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
                handleReceiveFrom(m_arrivals[m_handled++]);
            } else {
                m_lost.Add(m_arrived - std::exchange(m_handled, m_arrived));
            }
        }
        if (m_onBatch) {
            m_onBatch();
        }
        m_arrived =
            taken < kMaxDatagramsInBuffer ? UdpSockets::TakeArrived(m_io->socket.native_handle(), m_arrivals) : 0;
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
