#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/System/UniqueFd.h"
#include "support/Feed.h"

// Sends `count` flow datagrams, evenly spaced, for the processes that `pidOfFlow` names. Returns the rate achieved.
double SendFlows(const Feed& feed, uint64_t count, uint32_t perSecond,
                 const std::function<uint32_t(uint64_t)>& pidOfFlow);

// A collector that only counts flow records, since there are too many to keep and decode.
class FlowCounter {
public:
    FlowCounter();

    uint16_t Port() const;
    uint64_t Count() const { return m_count; }

    // The count once it has reached `expected` or has stood still for a while.
    uint64_t Settle(uint64_t expected) const;

private:
    void count(ByteView message);

    const UniqueFd m_socket;
    std::map<uint16_t, std::vector<uint16_t>> m_fieldLengths; // By template.
    std::atomic<uint64_t> m_count = 0;
    std::jthread m_thread;
};

// The least that any agent must do: receive each datagram and send one message for every four. Never returns.
[[noreturn]] void RunRelay(uint16_t collectorPort);
