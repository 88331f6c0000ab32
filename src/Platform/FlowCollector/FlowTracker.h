#pragma once

#include <map>
#include <string>

#include "Platform/FlowCollector/FlowFeed.h"
#include "Platform/FlowCollector/Probes.h"

// Turns what the kernel programs see into reports on the feed. It decides when a UDP flow has ended and when an open
// flow is due for an interim report. One thread at a time.
class FlowTracker {
public:
    FlowTracker(Probes& probes, HostNames& hosts, FlowFeed& feed) : m_probes(probes), m_hosts(hosts), m_feed(feed) {}

    // Returns how many there were, at most EventRing::kMostPerRead.
    size_t ReadEvents();

    // Reports the flows that are due, and returns when to call again at the latest. An `interval` of zero means no
    // interim reports.
    BootTime Sweep(BootTime now, std::chrono::seconds interval);

private:
    struct KeyOrder {
        bool operator()(const FlowKey& a, const FlowKey& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
    };
    using UdpNames = std::map<FlowKey, std::string, KeyOrder>;

    void onFlowEvent(ByteReader in);
    void onDnsEvent(ByteReader in);
    UdpNames::iterator endUdpFlow(UdpNames::iterator flow);
    BootTime endIdleFlows(BootTime now);
    BootTime reportOpenFlows(BootTime now, std::chrono::seconds interval);

    Probes& m_probes;
    HostNames& m_hosts;
    FlowFeed& m_feed;
    UdpNames m_udpNames; // Of every flow in the kernel's UDP table.
    BootTime m_lastIdleCheck{};
    std::chrono::seconds m_interval{};
    BootTime m_lastRound{};
    BootTime m_nextRound{};
};
