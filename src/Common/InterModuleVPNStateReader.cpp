#include "Common/InterModuleVPNStateReader.h"

#include <array>
#include <optional>
#include <system_error>

#include "Platform/Runtime/Logger.h"
#include "vpn/Agent/SharedMemory.h"

namespace {

constexpr uint32_t kWaitMs = 500;
constexpr int kMaxReportsPerPost = 11;

// Looking takes a few calls of stat. Another attempt is made only when the look has changed since the last one failed,
// since every attempt logs why.
constexpr std::chrono::seconds kRetryInterval{5};

using StateWords = std::array<uint32_t, 5>;

StateWords wordsOf(const VPNSharedState& state) {
    return {state.networkState, state.interfaceChange, state.userSessionChange, state.tndNetworkType,
            state.tunnelState};
}

bool isObserver(const IVpnStateChangeObserver* observer) {
    if (observer == nullptr) {
        LOG_ERROR("Bad Parameter Passed, Slot to be signalled NULL");
    }
    return observer != nullptr;
}

} // namespace

LV_STATUSCODE CInterModuleVPNStateReader::Start() {
    if (m_thread.joinable()) {
        return LV_ALREADY_RUNNING;
    }
    openEvent();
    if (IsOpen() && readCurrentVpnState() != LV_SUCCESS) {
        LOG_ERROR("Unable to fetch the current VPN state");
    }
    if (!isChannelOpen()) {
        m_lookAtFailure = lookAtChannel();
    }
    try {
        m_thread = std::thread([this] { thread_Proc(); });
    } catch (const std::system_error& error) {
        LOG_WARNING("Caught exception: %s", error.what());
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CInterModuleVPNStateReader::Stop() {
    m_stopping = true;
    if (m_thread.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_event->Interrupt();
        }
        m_thread.join();
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CInterModuleVPNStateReader::RegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer) {
    return isObserver(observer) ? m_observers.Connect(observer) : LV_FAILURE;
}

LV_STATUSCODE CInterModuleVPNStateReader::DeRegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer) {
    return isObserver(observer) ? m_observers.Disconnect(observer) : LV_FAILURE;
}

void CInterModuleVPNStateReader::GetLatestState(VPNSharedState& state) const {
    const std::lock_guard lock(m_mutex);
    state = m_latest;
}

LV_STATUSCODE CInterModuleVPNStateReader::readCurrentVpnState() {
    const std::lock_guard lock(m_mutex);
    // A publisher that has restarted writes to a new segment, and the one that we have mapped will never change again.
    if (IsOpen() && IsReplaced() && !openSegment()) {
        m_lookAtFailure = lookAtChannel();
    }
    if (!IsOpen() || !GetCurrentState(m_latest)) {
        LOG_ERROR("Unable to fetch the current network state");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

bool CInterModuleVPNStateReader::openEvent() {
    bool ok = false;
    const std::lock_guard lock(m_mutex);
    m_event = std::make_unique<CInterProcessSync>(MODULE_ID_PYX, PRIMITIVE_EVENT, ok);
    if (!ok) {
        LOG_ERROR("Unable to initialize the inter module sync event");
    }
    return ok;
}

bool CInterModuleVPNStateReader::isChannelOpen() const {
    return IsOpen() && m_event && m_event->IsValid();
}

CInterModuleVPNStateReader::Look CInterModuleVPNStateReader::lookAtChannel() {
    Look look = CSharedMemory::Look(MODULE_ID_PYX);
    const Look event = CInterProcessSync::Look(MODULE_ID_PYX, PRIMITIVE_EVENT);
    look.insert(look.end(), event.begin(), event.end());
    return look;
}

// Until the planted files are gone, or the VPN agent has made the channel anew, each attempt would be refused again.
void CInterModuleVPNStateReader::retryChannel() {
    const Clock::TimePoint now = m_clock.Now();
    if (now < m_nextRetry) {
        return;
    }
    m_nextRetry = now + kRetryInterval;
    if (lookAtChannel() == m_lookAtFailure) {
        return;
    }
    if (!m_event->IsValid()) {
        openEvent();
    }
    if (!IsOpen()) {
        const std::lock_guard lock(m_mutex);
        openSegment();
    }
    if (!isChannelOpen()) {
        m_lookAtFailure = lookAtChannel();
        return;
    }
    m_lookAtFailure.reset();
    LOG_INFO("The channel to the VPN agent is open");
    reportUntilSettled();
}

void CInterModuleVPNStateReader::thread_Proc() {
    while (!m_stopping) {
        try {
            if (!isChannelOpen()) {
                retryChannel();
            }
            if (!waitForPost() || m_stopping) {
                continue;
            }
            if (isChannelOpen()) {
                reportUntilSettled();
            } else {
                // Only a publisher that has made the channel anew could have posted.
                m_nextRetry = {};
                retryChannel();
            }
        } catch (const std::exception& error) {
            LOG_WARNING("Caught exception: %s", error.what());
        }
    }
}

bool CInterModuleVPNStateReader::waitForPost() {
    if (!m_event->IsValid()) {
        CInterProcessSync::Sleep(kWaitMs);
        return false;
    }
    if (m_event->Wait(kWaitMs)) {
        return true;
    }
    // A publisher that has restarted may post to a new semaphore, where its posts wait for us.
    if (m_event->IsReplaced() && !openEvent()) {
        m_lookAtFailure = lookAtChannel();
    }
    return false;
}

// The publisher may have written again while the observers ran.
void CInterModuleVPNStateReader::reportUntilSettled() {
    std::optional<StateWords> reported;
    for (int reports = 0; reports < kMaxReportsPerPost && !m_stopping; ++reports) {
        if (readCurrentVpnState() != LV_SUCCESS) {
            LOG_ERROR("VPN notified the state/tnd change but unable to read the change");
            return;
        }
        if (reported == wordsOf(m_latest)) {
            return;
        }
        reported = wordsOf(m_latest);
        m_observers.Emit(&IVpnStateChangeObserver::OnVPNModuleStateChanged);
    }
}
