#pragma once

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/System/UniqueFd.h"

// A collector that only counts flow records, since there are too many to keep and decode. A message of all zeros,
// which no message of the daemon is, stands for kFlowsPerZeroMessage flows, as a relay in its place sends them.
class FlowCounter {
public:
    static constexpr int kFlowsPerZeroMessage = 4;

    FlowCounter();

    uint16_t Port() const;
    uint64_t Count() const { return m_count; }

    // Messages that their sequence numbers say were sent but did not arrive here.
    uint64_t Unseen() const { return m_unseen; }

    // The count once it has reached `expected` or has stood still for a while.
    uint64_t Settle(uint64_t expected) const;

private:
    void count(ByteView message);

    const UniqueFd m_socket;
    std::map<uint16_t, std::vector<uint16_t>> m_fieldLengths; // By template.
    std::atomic<uint64_t> m_count = 0;
    std::atomic<uint64_t> m_unseen = 0;
    uint32_t m_nextSequence = 0; // Of the next message; the first is 1.
    std::jthread m_thread;
};
