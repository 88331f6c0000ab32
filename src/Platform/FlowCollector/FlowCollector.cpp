/*
 * Runs the thread that reads kernel events into the tracker, whose reports queue in the feed, and
 * sends that backlog at the pace the feed allows. Callers steer it through m_orders, changed under
 * the mutex and followed by a wake-up; the thread copies the orders at the start of each round and
 * does one step of collecting, finishing or idling. Disabling sets a deadline for the last
 * reports, and quitting takes effect only after that step is over. Losses and refusals gather in
 * tallies that are logged now and then, and a last time on destruction.
 */
#include "Platform/FlowCollector/FlowCollector.h"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Platform/FlowCollector/FeedBacklog.h"
#include "Platform/FlowCollector/SystemCall.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/System/Scheduling.h"

using namespace std::chrono_literals;

namespace {

constexpr BootTime kTimeToFinish = 1s;
constexpr BootTime kLossRecheck = 1s;    // As often as LossTally::TakeWhenSettled wants.
constexpr BootTime kRefusalCheck = 1min; // Nothing wakes us for them.
constexpr BootTime kLongestWait = 24h;

void logLost(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("The flow collector lost %" PRIu64 " flows: they came faster than they could be reported.", count);
    }
}

void logRefused(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("Refused %" PRIu64 " datagram(s) that other users sent to the flow feed's port", count);
    }
}

// Names the users with the most refusals, so that the line stays short however many users there are.
std::string usersByRefusals(const std::map<uint32_t, uint64_t>& refusals) {
    constexpr size_t kNamed = 5;
    std::vector<std::pair<uint64_t, uint32_t>> ranked;
    ranked.reserve(refusals.size());
    for (const auto& [user, count] : refusals) {
        ranked.emplace_back(count, user);
    }
    // Pairs compare by count first, so the largest come first, and equal counts are ordered by the
    // higher user id: {1000: 3, 1001: 9} becomes "1001 (9), 1000 (3)".
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    std::string text;
    uint64_t others = 0;
    for (size_t index = 0; index < ranked.size(); ++index) {
        if (index < kNamed) {
            text += (index > 0 ? ", " : "") + std::to_string(ranked[index].second) + " (" +
                    std::to_string(ranked[index].first) + ")";
        } else {
            others += ranked[index].first;
        }
    }
    // Only a sixth user or a later one adds to others, so the subtraction below cannot wrap; seven
    // users give "and 2 more".
    if (others > 0) {
        text += " and " + std::to_string(ranked.size() - kNamed) + " more (" + std::to_string(others) + ")";
    }
    return text;
}

// The port comes in host order and is converted; the address bytes are copied as they are, just as
// FlowFeed::Connect does.
FeedEndpoint guarded(const APPFLOW_ENDPOINT& endpoint) {
    FeedEndpoint feed{};
    std::memcpy(&feed.address, endpoint.address, sizeof feed.address);
    feed.port = htons(endpoint.port);
    return feed;
}

} // namespace

// m_thread is the last member declared, so the thread starts only when all that it uses has been
// constructed.
FlowCollector::FlowCollector(std::function<void()> onFailure, OwnFeed::Ends own)
    : m_onFailure(std::move(onFailure)), m_feed(m_hosts, std::move(own)), m_thread([this] { threadProc(); }) {}

FlowCollector::~FlowCollector() {
    Disable();
    // Quit comes after Disable, and run() looks at it last, so the final reports still get their
    // second.
    changeOrders([](Orders& orders) { orders.quit = true; });
    m_thread.join();
    logLost(m_losses.Take());
    // From the join on, no other thread uses the tallies, so they need no lock here.
    m_refusals.Add(m_probes.TakeRefusedDatagrams());
    logRefused(m_refusals.Take());
    m_udpRefusals.Add(m_probes.TakeRefusedUdpFlows());
    logUdpRefusals(m_udpRefusals.Take());
    gatherShareRefusals();
    logShareRefusals(m_shareRefusals.Take());
}

// The feed has its endpoint and the guard is set before the probes attach and the thread is told
// to collect, so no report is sent without a destination.
void FlowCollector::Enable(const APPFLOW_ENDPOINT& endpoint) {
    m_feed.Connect(endpoint);
    m_probes.GuardFeed(guarded(endpoint));
    m_probes.Attach();
    changeOrders([](Orders& orders) { orders.enabled = true; });
}

void FlowCollector::Disable() {
    m_probes.Detach();
    changeOrders([](Orders& orders) {
        // Only the change from enabled to disabled sets a deadline. A second Disable, such as the
        // destructor's, would otherwise give a new one and make run() finish all over again.
        if (std::exchange(orders.enabled, false)) {
            orders.finishBy = BootTimeNow() + kTimeToFinish;
        }
    });
}

void FlowCollector::SetInterval(std::chrono::seconds interval) {
    changeOrders([&](Orders& orders) { orders.interval = interval; });
}

void FlowCollector::changeOrders(const std::function<void(Orders&)>& change) {
    const std::lock_guard lock(m_mutex);
    change(m_orders);
    m_waker.Wake();
}

FlowCollector::Orders FlowCollector::currentOrders() {
    const std::lock_guard lock(m_mutex);
    return m_orders;
}

void FlowCollector::threadProc() {
    PreferPromptWakeUps();
    // An exception that left the thread's function would end the process. std::system_error
    // derives from std::exception, so its handler has to come first.
    try {
        run();
    } catch (const std::system_error& error) {
        fail(OpenFiles::ErrorText(error));
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

void FlowCollector::fail(const std::string& reason) {
    LOG_ERROR("The flow collector failed: %s", reason.c_str());
    m_losses.Add(m_feed.DropBacklog());
    FeedBacklog::Set(0);
    // Set before the callback, so that whoever it alerts already finds HasFailed() true.
    m_failed = true;
    m_onFailure();
}

void FlowCollector::run() {
    // The deadline last dealt with. It equals the initial finishBy, so a collector that was never
    // enabled has nothing to finish and can idle or quit at once.
    BootTime finished{};
    for (;;) {
        const Orders orders = currentOrders();
        if (orders.enabled) {
            collect(orders.interval);
        } else if (orders.finishBy != finished) {
            // Until finish() returns true the deadline stays open and the next round calls it
            // again, unless Enable came in between: then collect() takes over the backlog.
            finished = finish(orders.finishBy) ? orders.finishBy : finished;
        } else if (orders.quit) {
            return;
        } else {
            const BootTime now = BootTimeNow();
            wait(Watch::Orders, logLosses(now) - now);
        }
    }
}

void FlowCollector::collect(std::chrono::seconds interval) {
    // Notices go out ahead of the reports that this round sends.
    forwardNotices();
    const size_t events = m_tracker.ReadEvents();
    const BootTime now = BootTimeNow();
    const BootTime nextSweep = m_tracker.Sweep(now, interval);
    sendBacklog(now);
    const BootTime nextLog = logLosses(now);
    // Under load the events are left to gather: waking us for each would slow the programs that cause them. But a ring
    // with more than one read's worth is read again at once, so that it is never left full, of one user's events or
    // anyone's, while this thread has the time to take them into the backlog, where users take turns.
    if (events == EventRing::kMostPerRead) {
        // Going back through run() rather than looping here lets new orders take effect even under
        // a constant stream of events.
        return;
    }
    if (events > 0 || m_feed.HasBacklog()) {
        wait(Watch::Notices, FlowFeed::kPace);
    } else {
        // A time that has already passed gives a negative wait, which wait() turns into zero.
        wait(Watch::Everything, std::min({nextSweep, nextLog, now + kRefusalCheck}) - now);
    }
}

// One step in sending the last reports; true when that is over.
bool FlowCollector::finish(BootTime deadline) {
    forwardNotices();
    // Reads until nothing is left, so that what the ring still holds is queued before the backlog
    // is sent.
    while (m_tracker.ReadEvents() > 0) {
    }
    const BootTime now = BootTimeNow();
    sendBacklog(now);
    // An empty backlog is not enough: what was sent must also have been read by the listener, or
    // the deadline reached.
    if (now < deadline && !m_feed.IsAllRead()) {
        wait(Watch::Orders, FlowFeed::kPace);
        return false;
    }
    if (const size_t unsent = m_feed.DropBacklog(); unsent > 0) {
        LOG_WARNING("The flow collector was stopped with %zu flows still unreported.", unsent);
    }
    FeedBacklog::Set(0);
    logLosses(now);
    return true;
}

void FlowCollector::sendBacklog(BootTime now) {
    m_feed.SendBacklog(now);
    FeedBacklog::Set(m_feed.BacklogSize());
}

void FlowCollector::forwardNotices() {
    m_probes.Notices().Read([this](ByteView event) {
        uint32_t pid = 0;
        ByteReader(event).Read(pid);
        m_feed.SendNotice(pid);
    });
}

// Returns when to call again at the latest.
BootTime FlowCollector::logLosses(BootTime now) {
    // Taking a count also resets it at its source, so what is taken must go into a tally at once
    // or it is never logged.
    m_losses.Add(m_probes.TakeLostFlows() + m_feed.TakeLost());
    m_refusals.Add(m_probes.TakeRefusedDatagrams());
    const auto clock = std::chrono::steady_clock::now();
    logLost(m_losses.TakeWhenSettled(clock));
    logRefused(m_refusals.TakeIfDue(clock));
    m_udpRefusals.Add(m_probes.TakeRefusedUdpFlows());
    logUdpRefusals(m_udpRefusals.TakeWhenSettled(clock));
    gatherShareRefusals();
    logShareRefusals(m_shareRefusals.TakeWhenSettled(clock));
    const bool pending = m_losses.Pending() > 0 || m_refusals.Pending() > 0 || m_udpRefusals.Pending() > 0 ||
                         m_shareRefusals.Pending() > 0;
    // Without anything pending there is no need to call again soon; the callers turn the maximum
    // into a wait, which wait() cuts to a day.
    return pending ? now + kLossRecheck : BootTime::max();
}

// The count of each user is read only when a line is due, which is at most once a minute.
void FlowCollector::logUdpRefusals(uint64_t due) {
    if (due == 0) {
        return;
    }
    const std::map<uint32_t, uint64_t> byUser = m_probes.TakeRefusedUdpFlowsByUser();
    // The total is summed from the map rather than taken from `due`, so it always agrees with the
    // users listed beside it.
    uint64_t count = 0;
    for (const auto& [user, refused] : byUser) {
        count += refused;
    }
    if (count > 0) {
        LOG_WARNING("The flow collector refused %" PRIu64
                    " UDP flow(s) of users who had their share of %d followed "
                    "at once; by user id: %s",
                    count, kUdpFlowsOfAUser, usersByRefusals(byUser).c_str());
    }
}

// Taking the feed's counts empties them, so they are kept by user here until a line is due. Map
// and tally grow by the same amounts, which keeps the logged total in step with the users named.
void FlowCollector::gatherShareRefusals() {
    for (const auto& [user, refused] : m_feed.TakeRefusedForShare()) {
        m_shareRefusedByUser[user] += refused;
        m_shareRefusals.Add(refused);
    }
}

void FlowCollector::logShareRefusals(uint64_t due) {
    if (due == 0) {
        return;
    }
    LOG_WARNING("The flow collector refused %" PRIu64
                " report(s) of users who had their share of %zu waiting in its backlog; by user id: %s",
                due, m_feed.ShareOfAUser(), usersByRefusals(std::exchange(m_shareRefusedByUser, {})).c_str());
}

void FlowCollector::wait(Watch watch, BootTime timeout) {
    // The order must match Watch, whose value is the number of entries polled: Notices is 2 and
    // leaves out the events.
    std::array<pollfd, 3> watched{{{m_waker.Descriptor(), POLLIN, 0},
                                   {m_probes.Notices().Descriptor(), POLLIN, 0},
                                   {m_probes.Events().Descriptor(), POLLIN, 0}}};
    // poll() takes a negative timeout as endless, hence the lower bound, and an int, which a day
    // of 86400000 ms fits. Rounding up turns 0.3 ms into 1 rather than 0, which would make the
    // thread spin.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::clamp(timeout, 0ns, kLongestWait));
    Checked(TEMP_FAILURE_RETRY(poll(watched.data(), static_cast<nfds_t>(watch), milliseconds.count())), "poll");
    // Reset before run() copies the orders again: a change made after this wakes the next poll,
    // and an earlier one is in the copy, so none is missed.
    if (watched[0].revents != 0) {
        m_waker.Reset();
    }
}
