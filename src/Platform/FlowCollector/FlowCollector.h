#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/FlowCollector/FlowTracker.h"
#include "Platform/Runtime/LossTally.h"
#include "Platform/System/Waker.h"

// The loaded collector: the kernel programs, and the thread that carries what they see to the endpoint. Failures are
// thrown as std::system_error. Any thread, one at a time.
class FlowCollector {
public:
    // `onFailure` is the last thing that the thread does if it cannot go on. With `own` ends, the reports go through
    // the daemon's own channel and not to the endpoint.
    FlowCollector(std::function<void()> onFailure, OwnFeed::Ends own);

    // Waits for the last reports to be read, a second at most.
    ~FlowCollector();

    void Enable(const APPFLOW_ENDPOINT& endpoint);
    void Disable();
    void SetInterval(std::chrono::seconds interval);
    bool HasFailed() const { return m_failed; }

private:
    struct Orders {
        bool enabled = false;
        bool quit = false;
        BootTime finishBy{}; // While disabled, how long the reports on ended flows may still be sent.
        std::chrono::seconds interval{};
    };

    // What ends a wait; each includes those before it.
    enum class Watch { Orders = 1, Notices, Everything };

    void changeOrders(const std::function<void(Orders&)>& change);
    Orders currentOrders();
    void threadProc();
    void fail(const std::string& reason);
    void run();
    void collect(std::chrono::seconds interval);
    bool finish(BootTime deadline);
    void sendBacklog(BootTime now);
    void forwardNotices();
    BootTime logLosses(BootTime now);
    void logUdpRefusals(uint64_t due);
    void gatherShareRefusals();
    void logShareRefusals(uint64_t due);
    void wait(Watch watch, BootTime timeout);

    const std::function<void()> m_onFailure;
    Probes m_probes;
    HostNames m_hosts;
    FlowFeed m_feed;
    FlowTracker m_tracker{m_probes, m_hosts, m_feed};
    LossTally m_losses;
    LossTally m_refusals;
    LossTally m_udpRefusals;   // Of UDP flows, to users who had their share of the table.
    LossTally m_shareRefusals; // Of reports, to users who had their share of the backlog waiting.
    std::map<uint32_t, uint64_t> m_shareRefusedByUser; // Those of m_shareRefusals not yet logged.

    std::mutex m_mutex;
    Orders m_orders;
    Waker m_waker;
    std::atomic<bool> m_failed = false;
    std::thread m_thread;
};
