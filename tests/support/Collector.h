#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/System/Waker.h"
#include "support/IpfixDecoder.h"
#include "support/Wait.h"

// Keeps the IPFIX messages that a derived class receives. Each is decoded once, when records are first asked for, so
// receiving stays cheap. Any thread.
class Collector {
public:
    using Predicate = std::function<bool(const IpfixRecord&)>;

    virtual ~Collector() = default;

    // These two decode nothing.
    std::vector<Bytes> Messages() const;
    size_t MessageCount() const;

    // In the order of arrival.
    std::vector<IpfixRecord> Records(const Predicate& matches = [](const IpfixRecord&) { return true; });
    std::vector<IpfixRecord> Flows() { return Records(&IpfixRecord::IsFlow); }

    // Whether at least `count` such records have arrived before the deadline.
    [[nodiscard]] bool WaitForRecords(const Predicate& matches, size_t count, std::chrono::milliseconds limit = 20s);
    [[nodiscard]] bool WaitForFlows(size_t count, std::chrono::milliseconds limit = 20s) {
        return WaitForRecords(&IpfixRecord::IsFlow, count, limit);
    }

    // The first such record. `matches` is shown records of every template.
    [[nodiscard]] std::optional<IpfixRecord> WaitForRecord(const Predicate& matches,
                                                           std::chrono::milliseconds limit = 20s);

    // Both forget what has arrived, but not the templates.
    std::vector<IpfixRecord> TakeFlows();
    void Clear() { TakeFlows(); }

    // Shows every record to `keep` once, as it is decoded, and forgets those that it turns down, so that a storm of
    // records need not be held. Called on the thread that asks for records.
    void KeepOnly(Predicate keep);

protected:
    // Room for a whole burst, so that a test that misses a record has found a fault of the sender.
    static constexpr int kReceiveBufferBytes = 64 << 20;

    void Keep(ByteView message);

private:
    void decodeNewMessages();

    mutable std::mutex m_messagesMutex;
    std::vector<Bytes> m_messages;
    std::vector<std::chrono::system_clock::time_point> m_arrivals; // Of the messages.

    std::mutex m_recordsMutex; // Taken first, and held while ipfixDump runs.
    IpfixDecoder m_decoder;
    size_t m_decodedMessages = 0;
    std::vector<IpfixRecord> m_records;
    Predicate m_keep;
};

// Listens from its construction, by default on a free port.
class UdpCollector final : public Collector {
public:
    explicit UdpCollector(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~UdpCollector() override;

    uint16_t Port() const;

private:
    void receive();

    UniqueFd m_socket;
    Waker m_stop;
    std::thread m_thread;
};
