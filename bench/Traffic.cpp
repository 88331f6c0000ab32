#include "Traffic.h"

#include <arpa/inet.h>
#include <sys/prctl.h>

#include <array>
#include <cstdio>

#include "Platform/System/UdpSockets.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Wait.h"

namespace {

constexpr size_t kMessageHeaderSize = 16;
constexpr uint16_t kTemplateSet = 2;
constexpr uint16_t kVariableLength = 65535;
constexpr size_t kRelayMessageSize = 1200; // All zero, which no message of the daemon is.
constexpr int kRelayBatch = 4;

uint16_t readNumber(ByteReader& in) {
    uint16_t number = 0;
    in.Read(number);
    return ntohs(number);
}

std::vector<uint16_t> readFieldLengths(ByteReader& in) {
    std::vector<uint16_t> lengths(readNumber(in));
    for (uint16_t& length : lengths) {
        const bool hasEnterpriseNumber = (readNumber(in) & 0x8000) != 0;
        length = readNumber(in);
        in.Take(hasEnterpriseNumber ? 4 : 0);
    }
    return lengths;
}

bool skipRecord(ByteReader& in, const std::vector<uint16_t>& lengths) {
    for (uint16_t length : lengths) {
        if (uint8_t shortLength = 0; length == kVariableLength && in.Read(shortLength).Ok()) {
            length = shortLength == 255 ? readNumber(in) : shortLength;
        }
        in.Take(length);
    }
    return in.Ok();
}

} // namespace

double SendFlows(const Feed& feed, uint64_t count, uint32_t perSecond,
                 const std::function<uint32_t(uint64_t)>& pidOfFlow) {
    prctl(PR_SET_TIMERSLACK, 1);
    APP_FLOW flow = MakeFlowDatagram(0);
    flow.parentPid = getpid();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t number = 0; number < count; ++number) {
        flow.pid = pidOfFlow(number);
        flow.local.port = htons(32768 + number % 28000);
        flow.bytesIn = number * 7919 % 1000000;
        flow.endMicroseconds = std::chrono::system_clock::now().time_since_epoch() / 1us;
        flow.startMicroseconds = flow.endMicroseconds - flow.bytesIn;
        std::snprintf(flow.destinationHost, sizeof flow.destinationHost, "www%lu.intranet.example", number % 500);
        std::this_thread::sleep_until(start + number * 1000000000ns / perSecond);
        feed.Send(flow);
    }
    prctl(PR_SET_TIMERSLACK, 0); // Or the next child would inherit it.
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

FlowCounter::FlowCounter() : m_socket(ServerSocket(SOCK_DGRAM, "127.0.0.1")) {
    UdpSockets::EnlargeReceiveBuffer(m_socket.Get(), 64 << 20);
    m_thread = std::jthread([this](const std::stop_token& stop) {
        // It never blocks in the socket, so that no sender is charged for waking it.
        for (std::array<uint8_t, 6400> message{}; !stop.stop_requested();) {
            if (const ssize_t size = recv(m_socket.Get(), message.data(), message.size(), MSG_DONTWAIT); size > 0) {
                count({message.data(), static_cast<size_t>(size)});
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
    });
}

uint16_t FlowCounter::Port() const {
    return LocalPort(m_socket);
}

uint64_t FlowCounter::Settle(uint64_t expected) const {
    for (uint64_t seen = m_count; seen < expected && WaitUntil([&] { return m_count != seen; }, 6s);) {
        seen = m_count;
    }
    return m_count;
}

void FlowCounter::count(ByteView message) {
    ByteReader in(message);
    if (ByteReader header(in.Take(kMessageHeaderSize)); readNumber(header) == 0) {
        m_count += kRelayBatch;
        return;
    }
    while (in.Ok() && !in.Rest().empty()) {
        const uint16_t setId = readNumber(in);
        for (ByteReader set(in.Take(readNumber(in) - 4)); set.Ok() && !set.Rest().empty();) {
            if (setId == kTemplateSet) {
                const uint16_t templateId = readNumber(set);
                m_fieldLengths[templateId] = readFieldLengths(set);
            } else if ((setId == 272 || setId == 273) && skipRecord(set, m_fieldLengths.at(setId))) {
                ++m_count;
            } else {
                break;
            }
        }
    }
}

void RunRelay(uint16_t collectorPort) {
    const UniqueFd in = ServerSocket(SOCK_DGRAM, "127.0.0.1", kFlowFeedPort);
    const UniqueFd out = ClientSocket(SOCK_DGRAM, "127.0.0.1", collectorPort);
    UdpSockets::EnlargeReceiveBuffer(in.Get(), 8 << 20);
    std::fputs("relaying\n", stderr);
    std::array<uint8_t, 1500> datagram{};
    const std::array<uint8_t, kRelayMessageSize> message{};
    for (uint64_t received = 1;; ++received) {
        recv(in.Get(), datagram.data(), datagram.size(), 0);
        if (received % kRelayBatch == 0) {
            send(out.Get(), message.data(), message.size(), 0);
        }
    }
}
