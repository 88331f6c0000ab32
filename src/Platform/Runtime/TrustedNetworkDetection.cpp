/*
 * Runs one worker thread that alternates between probing and resting, steered by flags under the
 * owner's mutex. Resets go through restart(), which stores the new state, marks the current round
 * superseded and wakes the worker for run() to take up the request. The lock is dropped during
 * handshakes and waits, so decide() checks m_superseded again before it publishes a verdict.
 */
#include "Platform/Runtime/TrustedNetworkDetection.h"

#include <algorithm>
#include <system_error>

#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/TrustProbe.h"

LV_STATUSCODE CTrustedNetworkDetection::Start() {
    const std::lock_guard lock(m_mutex);
    if (m_running) {
        return LV_ALREADY_RUNNING;
    }
    try {
        // The new thread first waits for the mutex held here, so it finds m_running and the probe
        // request already set.
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        LOG_ERROR("Caught exception: %s", error.what());
        return LV_FAILURE;
    }
    m_running = true;
    restart(TND_UNKNOWN, true);
    return LV_SUCCESS;
}

LV_STATUSCODE CTrustedNetworkDetection::Stop() {
    {
        const std::lock_guard lock(m_mutex);
        m_running = false;
        restart(TND_UNKNOWN, false);
    }
    // Joined without the mutex, because run() needs it to see that m_running is false. A second
    // Stop, such as the destructor's, finds nothing to join.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CTrustedNetworkDetection::RegisterForTrustedStateChange(ITrustedStateChangeObserver* observer) {
    if (observer == nullptr) {
        return LV_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(m_mutex);
    m_observers.insert(observer);
    return LV_SUCCESS;
}

LV_STATUSCODE CTrustedNetworkDetection::DeRegisterForTrustedStateChange(ITrustedStateChangeObserver* observer) {
    const std::lock_guard lock(m_mutex);
    m_observers.erase(observer);
    return LV_SUCCESS;
}

void CTrustedNetworkDetection::SetTrustedServerList(const TrustedServerList& servers) {
    const std::lock_guard lock(m_mutex);
    m_servers = servers;
    restart(TND_UNKNOWN, false);
}

bool CTrustedNetworkDetection::HasTNDConfigChanged(const TrustedServerList& servers) {
    const std::lock_guard lock(m_mutex);
    // Lists compare element by element, so the same servers in another order count as a change.
    if (servers == m_servers) {
        return false;
    }
    SetTrustedServerList(servers);
    return true;
}

TNDState CTrustedNetworkDetection::GetTNDState() const {
    const std::lock_guard lock(m_mutex);
    return m_state;
}

void CTrustedNetworkDetection::restart(TNDState state, bool probing) {
    const std::lock_guard lock(m_mutex);
    m_state = state;
    m_probing = probing;
    m_superseded = true;
    m_interrupt.Wake();
}

void CTrustedNetworkDetection::run() {
    std::unique_lock lock(m_mutex);
    while (m_running) {
        // The request is taken and the marks are cleared under one lock. A later restart sets them
        // again, and the Sleep below then returns at once.
        const bool probing = std::exchange(m_probing, false);
        m_superseded = false;
        m_interrupt.Reset();
        lock.unlock();
        if (probing) {
            probeUntilTrusted();
        }
        m_interrupt.Sleep({});
        lock.lock();
    }
}

void CTrustedNetworkDetection::probeUntilTrusted() {
    // With the default schedule the waits are 1, 2, 4 and so on up to 128 seconds, and stay there.
    // A round that throws is retried like an untrusted one.
    for (auto wait = m_schedule.firstRetry;; wait = std::min(2 * wait, m_schedule.longestRetry)) {
        try {
            if (decide() == TND_TRUSTED) {
                return;
            }
        } catch (const std::exception& error) {
            LOG_ERROR("Caught exception: %s", error.what());
        }
        if (m_interrupt.Sleep(wait) == Waker::Result::Woken) {
            return;
        }
    }
}

// One round of the servers; TND_UNKNOWN when it was superseded.
TNDState CTrustedNetworkDetection::decide() {
    std::unique_lock lock(m_mutex);
    // A copy, because the list may be replaced while the lock is dropped. An empty list gives
    // TND_UNTRUSTED without a handshake.
    const TrustedServerList servers = m_servers;
    TNDState verdict = TND_UNTRUSTED;
    for (auto server = servers.begin(); server != servers.end() && verdict != TND_TRUSTED && !m_superseded; ++server) {
        lock.unlock();
        const std::optional<std::string> objection = ObjectionToServer(*server, m_schedule.handshakeLimit, m_interrupt);
        lock.lock();
        if (!objection) {
            verdict = TND_TRUSTED;
        } else if (!m_superseded && (m_state != TND_UNTRUSTED || ILogger::IsDebugOn(DEBUG_TRUST))) {
            // The retries would say the same for as long as the machine is away.
            LOG_INFO("Trusted server %s port %u was not confirmed: %s", server->GetAddress().c_str(), server->GetPort(),
                     objection->c_str());
        }
    }
    // A reset during the last handshake discards even a verdict of TND_TRUSTED.
    if (m_superseded) {
        return TND_UNKNOWN;
    }
    m_state = verdict;
    for (ITrustedStateChangeObserver* observer : m_observers) {
        observer->OnTrustedStateChange(verdict);
    }
    return verdict;
}
