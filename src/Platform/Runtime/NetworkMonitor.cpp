/*
 * Turns kernel link, address and route events into calls on the registered observers. Start opens
 * the event socket, takes a first list of usable addresses and launches the thread that runs
 * watch. That thread sleeps until an event, lets the burst settle, reads the list afresh and
 * compares it with the one last reported. Stop wakes and joins it. The observers and the secondary
 * host each have their own mutex, while the list passes from Start to the thread without one.
 */
#include "Platform/Runtime/NetworkMonitor.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/Links.h"

using namespace std::chrono_literals;

namespace LVRuntime::NetworkMonitor {
namespace {

constexpr auto kQuietTime = 100ms;
constexpr auto kLongestBurst = 1s;
constexpr auto kRetryWait = 10s;

UniqueFd subscribe() {
    // Non-blocking, because discardBurst also reads after a retry timeout, when nothing may have
    // arrived. A blocking read there would hold the thread where Stop cannot wake it.
    UniqueFd events(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    const sockaddr_nl groups{
        AF_NETLINK, 0, 0,
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE};
    if (!events || bind(events.Get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot listen for link events");
    }
    return events;
}

// One text for each usable address. Link-local ones are left out, or every container that starts would be a network
// change. The carrier count shows a link that left and came back between two looks, perhaps to another network.
std::set<std::string> readAttachments() {
    const std::optional<std::vector<Link>> links = ReadLinks();
    if (!links) {
        throw std::system_error(errno, std::generic_category(), "Cannot list the network interfaces");
    }
    std::set<std::string> attachments;
    for (const Link& link : *links) {
        const std::string prefix = std::to_string(link.index) + " " + link.name + " " + link.mac + " " +
                                   std::to_string(link.carrierChanges) + " ";
        for (const LinkAddress& address : link.addresses) {
            if (link.running && !address.IsLinkLocalIPv6()) {
                attachments.insert(prefix + address.text + " " + address.broadcast);
            }
        }
    }
    return attachments;
}

// std::includes needs both ranges sorted, which std::set guarantees. An empty part is contained in
// any set.
bool hasAll(const std::set<std::string>& whole, const std::set<std::string>& part) {
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

} // namespace

CNetworkMonitor& CNetworkMonitor::GetInstance() {
    static CNetworkMonitor monitor;
    return monitor;
}

LV_STATUSCODE CNetworkMonitor::Start() {
    if (m_thread.joinable()) {
        return LV_ALREADY_RUNNING;
    }
    try {
        // Subscribing comes before the first reading, so that a change between the two still
        // leaves an event waiting for the thread.
        m_events = subscribe();
        m_attachments = readAttachments();
        m_stop.Reset();
        m_thread = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
        LOG_ERROR("%s", error.what());
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CNetworkMonitor::Stop() {
    if (m_thread.joinable()) {
        m_stop.Wake();
        m_thread.join();
    }
    // Only after the join, since the thread polls and reads this descriptor until it ends.
    m_events.Reset();
    return LV_SUCCESS;
}

LV_STATUSCODE CNetworkMonitor::RegisterForNetworkChange(INetworkChangeObserver* observer) {
    if (observer == nullptr) {
        return LV_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(m_observerMutex);
    m_observers.insert(observer);
    return LV_SUCCESS;
}

LV_STATUSCODE CNetworkMonitor::DeRegisterForNetworkChange(INetworkChangeObserver* observer) {
    // The mutex is held throughout a report, so once this returns the observer gets no more calls
    // and may be destroyed.
    const std::lock_guard lock(m_observerMutex);
    m_observers.erase(observer);
    return LV_SUCCESS;
}

void CNetworkMonitor::SetSecondaryHostURL(const std::string& host) {
    const std::lock_guard lock(m_hostMutex);
    m_secondaryHost = host;
}

std::string CNetworkMonitor::GetSecondaryHostURL() const {
    const std::lock_guard lock(m_hostMutex);
    return m_secondaryHost;
}

void CNetworkMonitor::watch() {
    Waker::Timeout retry;
    while (m_stop.Wait(m_events.Get(), POLLIN, retry) != Waker::Result::Woken) {
        discardBurst();
        try {
            reportChanges();
            retry.reset();
        } catch (const std::exception& error) {
            LOG_ERROR("%s", error.what());
            // No event need follow a failed reading, so the next wait ends after ten seconds at
            // the latest. The old list stays in place, and the later comparison still covers what
            // was missed.
            retry = kRetryWait;
        }
    }
}

// An event only says that it is time to look, so neither its contents nor an overrun of the socket matter.
void CNetworkMonitor::discardBurst() {
    const auto deadline = std::chrono::steady_clock::now() + kLongestBurst;
    // Ends after 100 ms without an event, on a wake, or once a second has passed. The deadline is
    // checked before each wait, so a wait begun at 0.95 s may last until 1.05 s.
    do {
        recv(m_events.Get(), nullptr, 0, 0);
    } while (std::chrono::steady_clock::now() < deadline &&
             m_stop.Wait(m_events.Get(), POLLIN, kQuietTime) == Waker::Result::Ready);
}

void CNetworkMonitor::reportChanges() {
    std::set<std::string> attachments = readAttachments();
    const bool changed = attachments != m_attachments;
    const std::lock_guard lock(m_observerMutex);
    for (INetworkChangeObserver* observer : m_observers) {
        // If a carrier count goes from 4 to 5 while the address stays, the old text is gone and a
        // new one is there. Observers then get INTERFACE_DOWN, INTERFACE_UP and NETWORK_REACHABLE,
        // in that order.
        if (!hasAll(attachments, m_attachments)) {
            observer->OnInterfaceChange(INTERFACE_DOWN);
        }
        if (!hasAll(m_attachments, attachments)) {
            observer->OnInterfaceChange(INTERFACE_UP);
        }
        // Any address will do, with or without a route: a server may sit on the local subnet or on this very machine.
        if (changed) {
            observer->OnNetworkStateChange(attachments.empty() ? NETWORK_NOT_REACHABLE : NETWORK_REACHABLE);
        }
        observer->OnRoutingChange();
    }
    m_attachments = std::move(attachments);
}

} // namespace LVRuntime::NetworkMonitor
