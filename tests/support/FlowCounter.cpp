#include "support/FlowCounter.h"

#include <arpa/inet.h>

#include <array>

#include "Platform/System/UdpSockets.h"
#include "support/Network.h"
#include "support/Wait.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kMessageHeaderSize = 16;
constexpr uint16_t kTemplateSet = 2;
constexpr uint16_t kVariableLength = 65535;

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
    ByteReader header(in.Take(kMessageHeaderSize));
    if (readNumber(header) == 0) {
        m_count += kFlowsPerZeroMessage;
        return;
    }
    header.Take(6);
    uint32_t sequence = 0;
    header.Read(sequence);
    sequence = ntohl(sequence);
    // The daemon numbers its messages, of every kind, one after the other.
    if (m_nextSequence != 0 && sequence > m_nextSequence) {
        m_unseen += sequence - m_nextSequence;
    }
    m_nextSequence = sequence + 1;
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
