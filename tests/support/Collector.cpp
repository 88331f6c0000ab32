#include "support/Collector.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "Platform/System/UdpSockets.h"
#include "support/Network.h"

namespace {

uint32_t sequenceNumberOf(const Bytes& message) {
    uint32_t number = 0;
    if (message.size() >= 12) {
        std::memcpy(&number, message.data() + 8, sizeof number);
    }
    return ntohl(number);
}

} // namespace

std::vector<Bytes> Collector::Messages() const {
    const std::lock_guard lock(m_messagesMutex);
    return m_messages;
}

size_t Collector::MessageCount() const {
    const std::lock_guard lock(m_messagesMutex);
    return m_messages.size();
}

std::vector<IpfixRecord> Collector::Records(const Predicate& matches) {
    const std::lock_guard lock(m_recordsMutex);
    decodeNewMessages();
    std::vector<IpfixRecord> found;
    std::copy_if(m_records.begin(), m_records.end(), std::back_inserter(found), matches);
    return found;
}

bool Collector::WaitForRecords(const Predicate& matches, size_t count, std::chrono::milliseconds limit) {
    size_t seen = 0;
    size_t found = 0;
    const auto enough = [&] {
        const std::lock_guard lock(m_recordsMutex);
        decodeNewMessages();
        for (; seen < m_records.size(); ++seen) {
            found += matches(m_records[seen]) ? 1 : 0;
        }
        return found >= count;
    };
    // Every look at new messages starts a program, so they are left to gather.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(25ms);
    }
    return found >= count || enough();
}

std::optional<IpfixRecord> Collector::WaitForRecord(const Predicate& matches, std::chrono::milliseconds limit) {
    if (!WaitForRecords(matches, 1, limit)) {
        return std::nullopt;
    }
    return Records(matches).at(0);
}

std::vector<IpfixRecord> Collector::TakeFlows() {
    const std::lock_guard recordsLock(m_recordsMutex);
    decodeNewMessages();
    std::erase_if(m_records, std::not_fn(&IpfixRecord::IsFlow));
    const std::lock_guard messagesLock(m_messagesMutex);
    m_arrivals.erase(m_arrivals.begin(), m_arrivals.begin() + m_decodedMessages);
    m_messages.erase(m_messages.begin(), m_messages.begin() + std::exchange(m_decodedMessages, 0));
    return std::exchange(m_records, {});
}

void Collector::Keep(ByteView message) {
    const std::lock_guard lock(m_messagesMutex);
    m_messages.emplace_back(message.begin(), message.end());
    m_arrivals.push_back(std::chrono::system_clock::now());
}

void Collector::KeepOnly(Predicate keep) {
    const std::lock_guard lock(m_recordsMutex);
    m_keep = std::move(keep);
}

// A few thousand messages at a time, so that the decoded text and records of a storm are never all held at once.
void Collector::decodeNewMessages() {
    constexpr size_t kMessagesPerRun = 4096;
    for (;;) {
        std::vector<Bytes> messages;
        std::vector<std::chrono::system_clock::time_point> arrivals;
        {
            const std::lock_guard lock(m_messagesMutex);
            const size_t count = std::min(kMessagesPerRun, m_messages.size() - m_decodedMessages);
            if (count == 0) {
                return;
            }
            const auto first = static_cast<std::ptrdiff_t>(m_decodedMessages);
            const auto end = first + static_cast<std::ptrdiff_t>(count);
            messages.assign(m_messages.begin() + first, m_messages.begin() + end);
            arrivals.assign(m_arrivals.begin() + first, m_arrivals.begin() + end);
        }
        // The records come in the order of their messages, each with its message's sequence number.
        size_t message = 0;
        for (IpfixRecord& record : m_decoder.Decode(messages)) {
            while (message < messages.size() && sequenceNumberOf(messages[message]) != record.sequenceNumber) {
                ++message;
            }
            record.arrival = message < messages.size() ? arrivals[message] : std::chrono::system_clock::time_point{};
            if (!m_keep || m_keep(record)) {
                m_records.push_back(std::move(record));
            }
        }
        m_decodedMessages += messages.size();
    }
}

UdpCollector::UdpCollector(const std::string& address, uint16_t port)
    : m_socket(ServerSocket(SOCK_DGRAM, address, port)) {
    UdpSockets::EnlargeReceiveBuffer(m_socket.Get(), kReceiveBufferBytes);
    m_thread = std::thread(&UdpCollector::receive, this);
}

UdpCollector::~UdpCollector() {
    m_stop.Wake();
    m_thread.join();
}

uint16_t UdpCollector::Port() const {
    return LocalPort(m_socket);
}

void UdpCollector::receive() {
    Bytes buffer(UINT16_MAX);
    while (m_stop.Wait(m_socket.Get(), POLLIN) == Waker::Result::Ready) {
        if (const ssize_t size = recv(m_socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT); size >= 0) {
            Keep(ByteView(buffer).first(size));
        }
    }
}
