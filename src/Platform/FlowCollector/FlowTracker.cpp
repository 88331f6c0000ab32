#include "Platform/FlowCollector/FlowTracker.h"

using namespace std::chrono_literals;

namespace {

constexpr BootTime kIdleLimit = 30s;

// A socket with very many peers must not keep all other flows out of the table.
constexpr size_t kCrowded = kMaxUdpFlows / 2;
constexpr BootTime kIdleLimitWhenCrowded = 1s;

// Looking at every flow is costly, so a report may be late by this fraction of its period.
constexpr int kChecksPerPeriod = 8;

} // namespace

size_t FlowTracker::ReadEvents() {
    return m_probes.Events().Read([this](ByteView event) {
        uint64_t kind = 0;
        ByteReader(event).Read(kind);
        if (kind == kEventDnsAnswer) {
            onDnsEvent(ByteReader(event));
        } else {
            onFlowEvent(ByteReader(event));
        }
    });
}

BootTime FlowTracker::Sweep(BootTime now, std::chrono::seconds interval) {
    const BootTime nextIdleCheck = endIdleFlows(now);
    return std::min(nextIdleCheck, reportOpenFlows(now, interval));
}

void FlowTracker::onFlowEvent(ByteReader in) {
    FlowEvent event{};
    ReadStruct(in, event);
    const Flow& flow = event.flow;
    const std::string_view names = AsText(in.Rest()).substr(0, flow.namesSize);
    if (event.kind == kEventTcpClosed) {
        m_feed.Queue(flow, names, true);
    } else if (event.kind == kEventUdpOwned) {
        m_udpNames[flow.key] = names;
    } else {
        auto next = m_udpNames.lower_bound(flow.key);
        while (next != m_udpNames.end() && next->first.socket == flow.key.socket) {
            next = endUdpFlow(next);
        }
    }
}

void FlowTracker::onDnsEvent(ByteReader in) {
    DnsEvent event{};
    ReadStruct(in, event);
    const std::optional<DnsAnswer> answer = ParseDnsAnswer(in.Take(event.answerSize));
    if (answer && answer->name == DnsQuestionName(event.query.bytes)) {
        m_hosts.Learn(*answer, event.time);
    }
}

FlowTracker::UdpNames::iterator FlowTracker::endUdpFlow(UdpNames::iterator flow) {
    if (const std::optional<Flow> totals = m_probes.TakeUdpFlow(flow->first)) {
        m_feed.Queue(*totals, flow->second, true);
    }
    return m_udpNames.erase(flow);
}

BootTime FlowTracker::endIdleFlows(BootTime now) {
    const BootTime limit = m_udpNames.size() > kCrowded ? kIdleLimitWhenCrowded : kIdleLimit;
    if (now >= m_lastIdleCheck + limit / kChecksPerPeriod) {
        m_lastIdleCheck = now;
        for (auto next = m_udpNames.begin(); next != m_udpNames.end();) {
            const std::optional<Flow> flow = m_probes.FindUdpFlow(next->first);
            next = flow && now - BootTime(flow->end) < limit ? std::next(next) : endUdpFlow(next);
        }
    }
    return m_udpNames.empty() ? BootTime::max() : m_lastIdleCheck + limit / kChecksPerPeriod;
}

// A flow is due each time its age passes a multiple of the interval.
BootTime FlowTracker::reportOpenFlows(BootTime now, std::chrono::seconds interval) {
    const bool changed = std::exchange(m_interval, interval) != interval;
    if (interval == 0s) {
        return BootTime::max();
    }
    if (now < m_nextRound && !changed) {
        return m_nextRound;
    }
    BootTime firstDue = now + interval;
    const auto visit = [&](const Flow& flow, std::string_view names) {
        const BootTime start(flow.start);
        const BootTime lastDue = start + (now - start) / interval * interval;
        if (lastDue > std::max(start, m_lastRound)) {
            m_feed.Queue(flow, names, false);
        }
        firstDue = std::min(firstDue, lastDue + interval);
    };
    m_probes.ListTcpFlows(visit);
    for (const auto& [key, names] : m_udpNames) {
        if (const std::optional<Flow> flow = m_probes.FindUdpFlow(key)) {
            visit(*flow, names);
        }
    }
    m_lastRound = now;
    m_nextRound = std::max(firstDue, now + BootTime(interval) / kChecksPerPeriod);
    return m_nextRound;
}
