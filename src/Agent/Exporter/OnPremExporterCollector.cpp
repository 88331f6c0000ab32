#include <algorithm>
#include <array>
#include <cinttypes>

#include "Agent/Exporter/ExporterDTLSTransport.h"
#include "Agent/Exporter/ExporterUDPTransport.h"
#include "Agent/Exporter/OnPremExporter.h"
#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/Logger.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kReplayGraceMs = 500;
constexpr std::array kRetrySeconds{2, 7, 10, 12, 15};

// The oldest go first. They hold no queued record, and every announcement repeats what is still true of them.
constexpr size_t kMaxCachedMessages = 64;

// A send that failed is tried again at once, and after growing pauses if the failures go on. A DTLS attempt costs a
// handshake and several log lines; a UDP attempt costs one system call.
constexpr std::chrono::milliseconds kShortestPause = 250ms;
constexpr std::chrono::milliseconds kLongestUdpPause = 1s;
constexpr std::chrono::milliseconds kLongestDtlsPause = 30s;
constexpr std::chrono::milliseconds kFailureMemory = 1min;

} // namespace

// As long as a handshake may take.
const std::chrono::milliseconds COnPremExporter::kCheckLimit = 10s;

// A renegotiation that we abandon half-way keeps some collectors busy with it for minutes, and deaf to a new session
// meanwhile, so a collector that merely stalls is given the time of an ordinary pause to answer. Whatever arrives
// meanwhile waits in the backlog. An unanswered close leaves no such trace.
const std::chrono::milliseconds COnPremExporter::kRenegotiationLimit = 20s;

namespace {} // namespace

bool COnPremExporter::isReadyNow() const {
    return canSend() && (m_exporterState == EXPORTER_EXPORTING || m_batch.WaitingCount() > 0);
}

// With collection off the collector hears from us only if records are left, and the cache engine may be just about to
// replay some.
bool COnPremExporter::isReady() {
    m_replayQueue.NotEmptyEvent().Reset();
    if (canSend() && !isReadyNow()) {
        m_clock.WaitForAny(std::array{&stopEvent(), &m_replayQueue.NotEmptyEvent()}, kReplayGraceMs);
    }
    return isReadyNow();
}

// Also once the collector is back, which ends a stop of collection that a full queue brought about.
void COnPremExporter::setConnectedState() {
    m_exporterState = CPYXProfile::GetInstance().GetCollectionMode() == OFF ? EXPORTER_IDLE : EXPORTER_EXPORTING;
    m_registrar.OnExporterConnected();
}

LV_STATUSCODE COnPremExporter::setCollectorAddress(const CollectorSettings& collector) {
    if (collector == m_collector && m_exporterState != EXPORTER_ERROR && m_exporterState != EXPORTER_STOPPED) {
        LOG_INFO("COnPremExporter::SetCollectorAddress There was no change in collector configuration.");
        return LV_SUCCESS;
    }
    // Even if the new collector cannot be contacted yet, nothing more may go to the old one.
    m_link = Link::Down;
    m_collector = collector;
    LOG_INFO("OnPremExporter::SetCollectorAddress HOSTNAME::%s, PORT::%s", collector.host.c_str(),
             std::to_string(collector.port).c_str());
    return resolveCollector();
}

LV_STATUSCODE COnPremExporter::resolveCollector(ExporterState stateMeanwhile) {
    handBackAll();
    // The port of a profile without one. No collector listens there, and all that went there would be lost.
    if (m_collector.port == 0) {
        LOG_ERROR("The collector's port is 0, so nothing can be sent to it");
        m_exporterState = EXPORTER_ERROR;
        m_link = Link::Down;
        return LV_FAILURE;
    }
    if (m_collector.secure && !m_registrar.GetCurrentExportStatus()) {
        LOG_INFO("On untrusted network, hence not resolving the collector");
        return LV_SUCCESS;
    }
    m_exporterState = stateMeanwhile;
    m_link = Link::Down;
    m_announced = false;
    chooseTransport();
    m_window.SetChecked(m_transport->ChecksSessions(), m_transport->ChecksByClosing());
    const LV_STATUSCODE status = connectTransport();
    if (status == LV_SUCCESS) {
        return LV_SUCCESS;
    }
    if (m_collector.secure) {
        return retryConnection();
    }
    LOG_ERROR("Failed to resolve collector: %d", status);
    m_exporterState = EXPORTER_ERROR;
    // A collector that was found, but that no route leads to yet, is tried again like one that was lost.
    breakLink();
    return LV_FAILURE;
}

void COnPremExporter::chooseTransport() {
    const bool isDtls = dynamic_cast<ExporterDTLSTransport*>(m_transport.get()) != nullptr;
    if (m_collector.secure && isDtls) {
        m_transport->Disconnect();
        LOG_INFO("Disconnecting dtls");
    } else if (m_collector.secure) {
        m_transport = std::make_unique<ExporterDTLSTransport>(m_stopWaker);
    } else if (isDtls || !m_transport) {
        m_transport = std::make_unique<ExporterUDPTransport>(m_stopWaker);
    }
    m_transport->SetWorkWhileWaiting([this] { keepArrivals(); });
}

LV_STATUSCODE COnPremExporter::connectTransport() {
    const LV_STATUSCODE status = m_transport->Connect(m_collector.host, static_cast<uint16_t>(m_collector.port));
    if (status == LV_SUCCESS) {
        m_link = Link::Up;
        setConnectedState();
    }
    return status;
}

LV_STATUSCODE COnPremExporter::retryConnection() {
    {
        const std::lock_guard lock(m_notificationMutex);
        m_retryWakeEvent.Reset();
    }
    LV_STATUSCODE status = LV_FAILURE;
    for (const int seconds : kRetrySeconds) {
        if (seconds != kRetrySeconds.front()) {
            LOG_INFO("Failed to resolve/connect to collector: %d. Will retry in %d seconds.", status, seconds);
        }
        const uint32_t result = pauseBeforeRetry(std::chrono::seconds(seconds));
        if (result == WAIT_FAILED) {
            LOG_ERROR("WaitForSingleObject failed (code: %ld).", static_cast<long>(result));
            m_exporterState = EXPORTER_ERROR;
            return LV_FAILURE;
        }
        // The reset above may have swallowed the news that trust is lost.
        if (result != WAIT_TIMEOUT || !m_registrar.GetCurrentExportStatus()) {
            LOG_INFO("Stopped re-trying due to profile or network change/shutdown event.");
            // No event follows a VPN change, so the loop must start over by itself.
            m_link = Link::Broken;
            m_repairTime = m_clock.Now();
            return LV_FAILURE;
        }
        status = connectTransport();
        if (status == LV_SUCCESS) {
            return LV_SUCCESS;
        }
    }
    LOG_ERROR("All retries failed to resolve/connect to collector: %d", status);
    m_exporterState = EXPORTER_ERROR;
    return LV_FAILURE;
}

// Ends with the pause, or with the first notification, whose index it returns.
uint32_t COnPremExporter::pauseBeforeRetry(std::chrono::milliseconds pause) {
    const Clock::TimePoint end = m_clock.Now() + pause;
    for (auto timeout = static_cast<uint32_t>(pause.count());;) {
        std::array<boost_ext::condition_event*, 3> events{&stopEvent(), &m_retryWakeEvent};
        const bool keeping = m_exportAllowed && !m_backlog.IsFull();
        if (keeping) {
            events.back() = &m_flowQueue.FilledEvent(gatheringLimit());
        }
        const uint32_t result = m_clock.WaitForAny(EventList(events).first(keeping ? 3 : 2), timeout);
        if (result != 2) {
            return result;
        }
        keepArrivals();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - m_clock.Now());
        if (left.count() <= 0) {
            return WAIT_TIMEOUT;
        }
        timeout = static_cast<uint32_t>(left.count());
    }
}

// LV_DEFERRED is not for the caller to log: the message was cached, or its failure is one more in a logged series.
LV_STATUSCODE COnPremExporter::sendToCollector(ByteView message, bool cacheable) {
    if (cacheable && !(m_announced && isReadyNow())) {
        LOG_DEBUG(DEBUG_EXPORTER, LOGLEVEL_WARNING,
                  "OnPremExporter::sendToCollector Caching the buffer in the exporter");
        if (m_cachedMessages.size() == kMaxCachedMessages) {
            m_cachedMessages.pop_front();
        }
        m_cachedMessages.emplace_back(message.begin(), message.end());
        return LV_DEFERRED;
    }
    if (!canSend()) {
        LOG_ERROR("CExporter::sendToCollector Exporter not ready.");
        return LV_FAILURE;
    }
    const LV_STATUSCODE status = m_transport->Send(message, handleSend);
    if (status != LV_SUCCESS) {
        // A UDP refusal may answer the templates, and a UDP link that is made anew may show the collector another
        // source address; a new DTLS session begins with them anyway. The announcement repeats a cacheable message.
        m_announced = false;
        breakLink();
    }
    if (status == LV_SUCCESS) {
        return LV_SUCCESS;
    }
    m_sendFailures.Add();
    if (m_sendFailures.TakeIfDue(m_clock.Now()) == 0) {
        return LV_DEFERRED;
    }
    LOG_ERROR("OnPremExporter::sendToCollector failed, status: %d.", status);
    return LV_FAILURE;
}

LV_STATUSCODE COnPremExporter::handleSend(LV_STATUSCODE status, uint32_t bytes) {
    if (status != LV_SUCCESS) {
        LOG_DEBUG(DEBUG_EXPORTER, LOGLEVEL_ERROR, "OnPremExporter::handleSend failed.");
        return LV_FAILURE;
    }
    LOG_DEBUG(DEBUG_EXPORTER, LOGLEVEL_INFO, "OnPremExporter::handleSend %u bytes were transmitted", bytes);
    return LV_SUCCESS;
}

// Whatever went into the session since its last check may have been lost with it.
void COnPremExporter::breakLink() {
    handBackAll();
    const Clock::TimePoint now = m_clock.Now();
    const bool recurring = m_repairTime != Clock::TimePoint() && now - m_repairTime < kFailureMemory;
    const std::chrono::milliseconds longest = m_collector.secure ? kLongestDtlsPause : kLongestUdpPause;
    m_repairPause = recurring ? std::clamp(2 * m_repairPause, kShortestPause, longest) : 0ms;
    m_repairTime = now + m_repairPause;
    m_link = Link::Broken;
}

void COnPremExporter::repairLink() {
    m_link = Link::Down;
    // The state stays as it is: on EXPORTER_STOPPED a full flow queue turns collection off until the exporter connects
    // again, which a collector that is only restarting must not cause.
    if (!m_collector.secure) {
        followRoute();
    } else if (resolveCollector(m_exporterState) != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::mainThreadProc failed to resolve collector.");
        // A collector that went away while we were sending to it may be down for a while; its records wait.
        if (m_exporterState == EXPORTER_ERROR) {
            m_link = Link::Broken;
            m_repairTime = m_clock.Now() + kLongestDtlsPause;
        }
    }
    flushNow();
}

// Over UDP a lost way to the collector shows only in the failure of every send. A new connection takes the way that the
// routes give now, and with it the source address that the collector sees, which then needs the templates again. Two
// system calls, and no name lookup, which could keep the exporter waiting on a name server.
void COnPremExporter::followRoute() {
    bool moved = false;
    const LV_STATUSCODE status = m_transport->Reconnect(moved);
    if (status == LV_NOT_INITIALIZED) {
        // No lookup has found the collector: only an event brings a new one.
        m_link = Link::Down;
        return;
    }
    if (status != LV_SUCCESS) {
        // Routes that come and go, as router advertisements can make them, must not fill the log.
        if (m_exporterState != EXPORTER_ERROR) {
            m_routeLosses.Add();
        }
        if (const uint64_t losses = m_routeLosses.TakeIfDue(m_clock.Now()); losses > 0) {
            LOG_ERROR("No route leads to the collector (%" PRIu64 " time(s)), so its records wait until one does",
                      losses);
        }
        m_exporterState = EXPORTER_ERROR;
        breakLink();
        return;
    }
    m_link = Link::Up;
    m_announced = m_announced && !moved;
    if (m_exporterState == EXPORTER_ERROR) {
        setConnectedState();
    }
}

// The machine's addresses or routes may have changed, and with them the way to a UDP collector that we have found. One
// that no lookup has found waits for the events that bring a lookup, as before.
void COnPremExporter::onRoutingChange() {
    if (!m_collector.secure && m_exportAllowed && m_link != Link::Down) {
        followRoute();
        flushNow();
    }
}

// What arrives while the exporter can't send is exported once it can; the cache is for records of other networks.
void COnPremExporter::keepArrivals() {
    if (m_exportAllowed) {
        m_backlog.TakeFrom(m_flowQueue);
    }
}

// The unconfirmed records are older than the batch's, so they lead.
void COnPremExporter::handBackAll() {
    m_batch.HandBack();
    const std::vector<std::shared_ptr<PYXObject>> unconfirmed = m_window.TakeUnconfirmed();
    std::for_each(unconfirmed.rbegin(), unconfirmed.rend(), [this](const auto& record) { m_batch.HandBack(record); });
}

// The backlog is newer than all that was taken.
void COnPremExporter::handBackEverything() {
    for (auto records = m_backlog.TakeAll(); !records.empty(); records.pop_back()) {
        m_batch.HandBack(records.back());
    }
    handBackAll();
}

std::chrono::milliseconds COnPremExporter::checkLimit() const {
    return m_transport->ChecksByClosing() ? kCheckLimit : kRenegotiationLimit;
}

void COnPremExporter::confirmDelivery(std::chrono::milliseconds limit, bool wakeable) {
    switch (m_transport->CheckSession(limit, wakeable)) {
    case IExporterTransport::SessionCheck::Alive:
        m_window.Confirm();
        break;
    case IExporterTransport::SessionCheck::Closed:
        m_window.Confirm();
        m_window.SetChecked(true, m_transport->ChecksByClosing());
        m_link = Link::Broken;
        m_repairTime = m_clock.Now();
        break;
    case IExporterTransport::SessionCheck::Lost:
        LOG_WARNING("The collector no longer answers within its session, so its last %zu records are sent again",
                    m_window.Size());
        breakLink();
        break;
    }
}
