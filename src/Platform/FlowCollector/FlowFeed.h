#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/FlowCollector/HostNames.h"
#include "Platform/FlowCollector/KernelEvents.h"
#include "Platform/FlowCollector/PyxApi.h"
#include "Platform/Runtime/BootTime.h"
#include "Platform/System/UniqueFd.h"

// Sends the collector's datagrams, all from one socket. Reports wait here and go out as fast as the endpoint reads
// them: none is lost in its buffer, and a process notice never has many ahead of it. Failures are thrown as
// std::system_error. One thread at a time, but Connect from any.
class FlowFeed {
public:
    static constexpr size_t kCapacity = 32768;
    static constexpr std::chrono::milliseconds kPace{2};

    explicit FlowFeed(HostNames& hosts);

    void Connect(const APPFLOW_ENDPOINT& endpoint);

    void SendNotice(uint32_t pid);
    void Queue(const Flow& flow, std::string_view names, bool final);

    // Sends what may go now. To be called every kPace while there is a backlog.
    void SendBacklog(BootTime now);

    bool HasBacklog() const { return !m_backlog.empty(); }
    size_t BacklogSize() const { return m_backlog.size(); }
    bool IsAllRead() const;

    // These two return a number of reports.
    size_t DropBacklog() { return std::exchange(m_backlog, {}).size(); }
    uint64_t TakeLost() { return std::exchange(m_lost, 0); }

private:
    struct Report {
        Flow flow;
        std::string names;
        bool final;
    };

    bool renewCredit(BootTime now);
    void followWallClock();
    APP_FLOW encode(const Report& report);
    bool send(const void* datagram, size_t size);

    HostNames& m_hosts;
    UniqueFd m_socket;
    std::deque<Report> m_backlog;
    size_t m_credit = 0;
    BootTime m_lastRenewal{};
    std::chrono::nanoseconds m_bootSinceEpoch{};
    uint64_t m_lost = 0;
};
