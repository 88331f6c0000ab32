#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/FlowCollector/BacklogShares.h"
#include "Platform/FlowCollector/FeedCredit.h"
#include "Platform/FlowCollector/HostNames.h"
#include "Platform/FlowCollector/KernelEvents.h"
#include "Platform/FlowCollector/PyxApi.h"
#include "Platform/FlowCollector/UserTurns.h"
#include "Platform/Runtime/BootTime.h"
#include "Platform/System/OwnFeed.h"
#include "Platform/System/UniqueFd.h"

// Sends the collector's datagrams: through the daemon's own channel when it has one, with the kernel's facts beside
// each flow, or else all from one socket to the endpoint. Reports wait here, each user's in turn, and go out as fast as
// the endpoint reads them (FeedCredit): none is lost in its buffer, and a process notice never has many ahead of it.
// Failures are thrown as std::system_error. One thread at a time, but Connect from any.
class FlowFeed {
public:
    static constexpr size_t kCapacity = 32768;
    static constexpr std::chrono::milliseconds kPace = FeedCredit::kPace;

    // Without `own` ends, to the endpoint of Connect.
    FlowFeed(HostNames& hosts, OwnFeed::Ends own);

    // Has no effect with the own channel.
    void Connect(const APPFLOW_ENDPOINT& endpoint);

    void SendNotice(uint32_t pid);
    void Queue(const Flow& flow, std::string_view names, bool final);

    // Sends what may go now. To be called every kPace while there is a backlog.
    void SendBacklog(BootTime now);

    bool HasBacklog() const { return !m_backlog.Empty() || !m_heldNotices.empty(); }
    size_t BacklogSize() const { return m_backlog.Size(); }
    bool IsAllRead() const;

    // These two return a number of reports.
    size_t DropBacklog() {
        m_heldNotices.clear();
        m_shares.Clear();
        return m_backlog.Clear();
    }
    uint64_t TakeLost() { return std::exchange(m_lost, 0); }
    // Those refused because their user had their share of the backlog waiting, by user id.
    std::map<uint32_t, uint64_t> TakeRefusedForShare() { return m_shares.TakeRefused(); }
    size_t ShareOfAUser() const { return m_shares.OfAUser(); }

private:
    struct Report {
        Flow flow;
        std::string names;
        bool final;
    };

    enum class Sent { Yes, Later, Never };

    uint32_t unreadByPeer() const;
    void followWallClock();
    APP_FLOW encode(const Report& report);
    Sent sendReport(const Report& report);
    void sendHeldNotices();
    bool send(const void* datagram, size_t size);

    HostNames& m_hosts;
    const OwnFeed::Ends m_own;
    UniqueFd m_socket;                  // Only without the own channel.
    std::deque<uint32_t> m_heldNotices; // While the own channel for them is full; they go before any report.
    UserTurns<Report> m_backlog;
    BacklogShares m_shares{kCapacity};
    FeedCredit m_credit;
    std::chrono::nanoseconds m_bootSinceEpoch{};
    uint64_t m_lost = 0;
};
