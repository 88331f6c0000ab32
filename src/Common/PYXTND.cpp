/*
 * Decides whether the endpoint is on a trusted network and tells the observers when that, the
 * tunnel state or the interfaces change. Without a trusted server list the verdict comes from the
 * VPN agent's record; with one it comes from the detection that probes those servers, and the
 * record mainly supplies the tunnel state. The callbacks share m_mutex and call one another while
 * holding it, so it must be recursive, and observers are called with it held. Start brings up the
 * network monitor, the reader and then the detection. A non-null m_reader marks the object as
 * started.
 */
#include "Common/PYXTND.h"

#include <algorithm>

#include "Common/PYXProfile.h"
#include "Common/PYXUtils.h"
#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/TrustedNetworkDetection.h"
#include "Platform/System/HostLookup.h"

using namespace LVRuntime::NetworkMonitor;

namespace {

constexpr const char* kNoRepoll = "DNS is unreachable therefore not triggering a repoll of trusted servers";
constexpr const char* kNoRepollForTunnel = "DNS is unreachable therefore not triggering a repoll of trusted servers.";

bool isStarted(LV_STATUSCODE status) {
    return status == LV_SUCCESS || status == LV_ALREADY_RUNNING;
}

// TND_UNKNOWN is also logged as "untrusted".
const char* trustText(TNDState type) {
    return type == TND_TRUSTED ? "trusted" : "untrusted";
}

void logVpnAddresses(const VPNSharedState& state) {
    uint32_t word = 0;
    ByteReader(state.ipv4Address).Read(word);
    LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_INFO, "VPN Ip address = %ld %s", static_cast<long>(word),
              PYXUtils::inet_ntop(kFamilyIPv4, state.ipv4Address).c_str());
    LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_INFO, "VPN ipv6 address %s",
              PYXUtils::inet_ntop(kFamilyIPv6, state.ipv6Address).c_str());
}

// The agent's trust counts only while its network is accessible. In other states the result is
// untrusted even if the record says NT_TRUSTED, and it is never TND_UNKNOWN.
TNDState verdictOfVpnAgent(const VPNSharedState& state) {
    const bool accessible =
        state.networkState == NES_NETWORK_ACCESSIBLE || state.networkState == NES_SECURE_GATEWAY_ACCESSIBLE;
    if (accessible && state.tndNetworkType == NT_TRUSTED) {
        LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_INFO, "VPN reported TND state as trusted.");
        return TND_TRUSTED;
    }
    LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_INFO, "VPN reported TND state as untrusted.");
    return TND_UNTRUSTED;
}

} // namespace

CPYXTND& CPYXTND::GetInstance() {
    static CPYXTND monitor;
    return monitor;
}

CPYXTND::CPYXTND() : m_profile(CPYXProfile::GetInstance()), m_networkMonitor(CNetworkMonitor::GetInstance()) {}

CPYXTND::~CPYXTND() {
    Stop();
}

LV_STATUSCODE CPYXTND::Start() {
    if (m_reader) {
        LOG_ERROR("PYXTND already initialized");
        return LV_ALREADY_INITIALIZED;
    }
    // Not fatal: the profile may be loaded later, and OnProfileStateChange then starts the
    // detection if there is a list.
    if (CPYXProfile::LoadProfile() != LV_SUCCESS) {
        LOG_ERROR("Failed to load PYX profile.");
    }
    startNetworkMonitor();
    if (const LV_STATUSCODE status = startReader(); status != LV_SUCCESS) {
        return status;
    }

    const std::lock_guard lock(m_mutex);
    if (TNDState type = m_networkType; getCurrentVPNTNDState(type) == LV_SUCCESS) {
        // Stored directly rather than through OnTrustedStateChange, so the initial type is not
        // announced to the observers as a change.
        m_networkType = type;
        LOG_INFO("Initial network type: %s", trustText(type));
    } else {
        LOG_ERROR("Unable to fetch the initial network state");
    }
    startDetection();
    return LV_SUCCESS;
}

void CPYXTND::startNetworkMonitor() {
    {
        const std::lock_guard lock(m_mutex);
        // Set before the monitor starts, or it could overwrite the first state that the monitor
        // reports.
        m_reachability = NETWORK_REACHABLE;
    }
    if (!isStarted(m_networkMonitor.Start())) {
        LOG_ERROR("Start NetworkMonitor failed");
    }
    if (m_networkMonitor.RegisterForNetworkChange(this) != LV_SUCCESS) {
        LOG_ERROR("Unable to register for the network change notification");
    }
}

LV_STATUSCODE CPYXTND::startReader() {
    // Without the channel the record keeps its defaults, as when there is no VPN agent: the reader tries again.
    bool ok = false;
    auto reader = std::make_unique<CInterModuleVPNStateReader>(ok);
    if (!ok) {
        LOG_WARNING("The channel to the VPN agent is not open. Until it is, the daemon works as without a VPN agent.");
    }
    if (const LV_STATUSCODE status = reader->Start(); status != LV_SUCCESS) {
        LOG_ERROR("Not able to start network state change detector");
        return status;
    }
    // The first call may come at once, and must find the reader in its place.
    const std::lock_guard lock(m_mutex);
    if (const LV_STATUSCODE status = reader->RegisterForVpnStateChangeNotification(this); status != LV_SUCCESS) {
        LOG_ERROR("Unable to register for the TND/VPN tunnel state change notification");
        return status;
    }
    // Handed over only after it has started and registered. On an earlier return m_reader stays
    // empty, and Start does not take the object for initialized.
    m_reader = std::move(reader);
    return LV_SUCCESS;
}

void CPYXTND::startDetection() {
    // Created even when there are no servers, because OnProfileStateChange needs the object to
    // begin probing once a list arrives.
    m_detection = std::make_unique<CTrustedNetworkDetection>(m_mutex);
    if (m_detection->RegisterForTrustedStateChange(this) != LV_SUCCESS) {
        LOG_ERROR("Unable to register for the trusted state change notification");
    }
    m_profileHadList = m_profile.HasTrustedServerList();
    const TrustedServerList servers = m_profile.GetTrustedServerList();
    m_detection->SetTrustedServerList(servers);
    if (servers.empty()) {
        return;
    }
    chooseSecondaryHost(servers);
    if (isStarted(m_detection->Start())) {
        logTrigger();
    } else {
        LOG_ERROR("Start of Trusted Network Detection failed");
    }
}

void CPYXTND::chooseSecondaryHost(const TrustedServerList& servers) {
    // Cleared first, so that a list that holds nothing but address literals does not leave the
    // host of an earlier list in place.
    m_networkMonitor.ClearSecondaryHostURL();
    const auto named = std::find_if(servers.begin(), servers.end(), [](const CTrustedServer& server) {
        return !IsAddressLiteral(server.GetAddress());
    });
    if (named != servers.end()) {
        m_networkMonitor.SetSecondaryHostURL(named->GetAddress());
    }
}

LV_STATUSCODE CPYXTND::Stop() {
    if (!m_reader) {
        LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_WARNING, "PYXTND already stopped.");
        return LV_SUCCESS;
    }
    m_networkMonitor.DeRegisterForNetworkChange(this);
    if (m_networkMonitor.Stop() != LV_SUCCESS) {
        LOG_ERROR("Not able to stop NetworkMonitor");
    }

    // Taken out first, or the reader's thread could start it again.
    std::unique_lock lock(m_mutex);
    const std::unique_ptr<CTrustedNetworkDetection> detection = std::move(m_detection);
    // The detection is stopped without the lock, because a callback under way in
    // OnTrustedStateChange may need it to finish. Callbacks that come now find m_detection empty
    // and leave probing alone.
    lock.unlock();
    if (detection) {
        detection->DeRegisterForTrustedStateChange(this);
        if (detection->Stop() != LV_SUCCESS) {
            LOG_ERROR("Not able to stop trusted state detector");
        }
    }

    m_reader->DeRegisterForVpnStateChangeNotification(this);
    if (m_reader->Stop() != LV_SUCCESS) {
        LOG_ERROR("Not able to stop network state change detector");
    }
    // The reader's callback uses m_reader under this lock, so it is released under it too. This
    // comes last, as an empty m_reader means stopped.
    lock.lock();
    m_reader.reset();
    return LV_SUCCESS;
}

LV_STATUSCODE CPYXTND::RegisterForNetworkChange(IPYXNetworkChangeObserver* observer) {
    return m_observers.Connect(observer);
}

LV_STATUSCODE CPYXTND::DeRegisterForNetworkChange(IPYXNetworkChangeObserver* observer) {
    return m_observers.Disconnect(observer);
}

void CPYXTND::GetVPNState(VPNSharedState& state) const {
    const std::lock_guard lock(m_mutex);
    state = m_vpnState;
}

// Takes over the reader's latest record, and changes `type` where that record decides it.
LV_STATUSCODE CPYXTND::getCurrentVPNTNDState(TNDState& type) {
    if (!m_reader) {
        LOG_ERROR("Inter Module VPN State Reader not initialized");
        type = TND_UNKNOWN;
        return LV_FAILURE;
    }
    const bool hasList = m_profile.HasTrustedServerList();
    // Saved before GetLatestState overwrites the record, or a new verdict could not be told from
    // the old one.
    const TND_NETWORK_TYPE previousVerdict = m_vpnState.tndNetworkType;
    m_reader->GetLatestState(m_vpnState);
    const VPN_TUNNEL_STATE tunnel = m_vpnState.tunnelState;

    // The exchange makes a tunnel change visible to one caller only. On a change to connected, the
    // type is trusted without a list; with one it is untrusted until a probe says otherwise, and
    // the detection's earlier result is discarded. On a change to any other state, untrusted is a
    // first answer that the agent's verdict below may replace.
    if (m_tunnelState.exchange(tunnel) != tunnel) {
        type = tunnel == STATE_CONNECTED && !hasList ? TND_TRUSTED : TND_UNTRUSTED;
        if (tunnel == STATE_CONNECTED) {
            logVpnAddresses(m_vpnState);
            if (hasList && m_detection) {
                m_detection->AbortAndResetTNDState(TND_UNKNOWN);
            }
            return LV_SUCCESS;
        }
    }
    // Without a list, a change from connected to disconnecting with the same verdict stays
    // untrusted, but on reaching disconnected the agent's verdict counts again. With a list, an
    // unchanged tunnel leaves the caller's type as it was.
    if (!hasList && (m_vpnState.tndNetworkType != previousVerdict || tunnel == STATE_DISCONNECTED)) {
        type = verdictOfVpnAgent(m_vpnState);
    }
    return LV_SUCCESS;
}

void CPYXTND::OnVPNModuleStateChanged() {
    const std::lock_guard lock(m_mutex);
    fetchAndReportCurrentTNDState();
}

// Whoever takes over a record with a new tunnel state must report that too: for the next one it is no longer a change.
void CPYXTND::fetchAndReportCurrentTNDState() {
    // Read before getCurrentVPNTNDState, which replaces m_tunnelState. The type starts from the
    // current one, so a record that decides nothing reports no change. Callers hold m_mutex.
    const VPN_TUNNEL_STATE previousTunnel = m_tunnelState;
    TNDState type = m_networkType;
    if (getCurrentVPNTNDState(type) != LV_SUCCESS) {
        LOG_ERROR("Unable to fetch current TND state");
        return;
    }
    LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_INFO,
              "New VPN State : Tunnel State : %s Network State : %s Network Interface State : %s TND State : %s",
              LabelOf(m_vpnState.tunnelState).text, LabelOf(m_vpnState.networkState).text,
              LabelOf(m_vpnState.interfaceChange).text, LabelOf(m_vpnState.tndNetworkType).text);
    if (m_tunnelState != previousTunnel) {
        reportTunnelChange();
    }
    OnTrustedStateChange(type);
}

void CPYXTND::reportTunnelChange() {
    LOG_INFO("Noticed change in vpn tunnel state");
    m_observers.Emit(&IPYXNetworkChangeObserver::OnVPNStateChange, m_vpnState);
    // The order matters: usesDetection ensures that m_detection exists, and the start comes last
    // because it has an effect and must not happen for an unsettled tunnel or an unreachable
    // network.
    if (usesDetection() && isTunnelSettled() && isReachable(kNoRepollForTunnel) && startFindsDetectionRunning()) {
        resetTrust();
        logTrigger();
        m_detection->NotifyInterfaceChange();
    }
}

void CPYXTND::OnTrustedStateChange(TNDState state) {
    const std::lock_guard lock(m_mutex);
    // Overrides whatever the caller passes, even the untrusted of resetTrust, as long as the
    // tunnel and its interface are up and no list asks for probes.
    if (m_tunnelState == STATE_CONNECTED && m_vpnState.interfaceChange == NIFCHANGE_VPN_INTF_UP &&
        !m_profile.HasTrustedServerList()) {
        state = TND_TRUSTED;
    }
    // Observers hear of a type only when it differs from the last one, so repeated verdicts are
    // harmless.
    if (m_networkType.exchange(state) != state) {
        LOG_INFO("Network type has changed to %s", trustText(state));
        m_observers.Emit(&IPYXNetworkChangeObserver::OnTNDStateChange);
    }
}

void CPYXTND::OnInterfaceChange(INTERFACE_CHANGE change) {
    LOG_INFO("Network Interface change notified - Interface %s.", change == INTERFACE_DOWN ? "down" : "up");
    const std::lock_guard lock(m_mutex);
    // A probe's trust outlasts the deletion of the profile, but must not outlast the network.
    if (usesDetection() || (m_detection && m_detection->GetTNDState() == TND_TRUSTED)) {
        resetTrust();
    }
    const VPN_TUNNEL_STATE tunnel = m_tunnelState;
    // A tunnel that is connected, reconnecting or disconnecting keeps the present reachability. An
    // interface that comes up does not restore it either; that is left to OnNetworkStateChange.
    if (change == INTERFACE_DOWN && tunnel != STATE_CONNECTED && tunnel != STATE_RECONNECTING &&
        tunnel != STATE_DISCONNECTING) {
        m_reachability = NETWORK_NOT_REACHABLE;
    }
    m_observers.Emit(&IPYXNetworkChangeObserver::OnNetworkTypeChange);
}

void CPYXTND::OnNetworkStateChange(NETWORK_STATE state) {
    LOG_INFO("Network State change notified - Network %s.", state == NETWORK_REACHABLE ? "Reachable" : "Not Reachable");
    const std::lock_guard lock(m_mutex);
    m_reachability = state;
    // Unlike the other triggers this one does not reset the trust first, so the present type holds
    // until the detection reports a new one.
    if (usesDetection() && isTunnelSettled() && isReachable(kNoRepoll) && startFindsDetectionRunning()) {
        logTrigger();
        m_detection->NotifyInterfaceChange();
    }
}

void CPYXTND::OnProfileStateChange() {
    const std::lock_guard lock(m_mutex);
    if (!m_detection) {
        LOG_ERROR("TND client instance not initialized");
        return;
    }
    // A deleted profile leaves its servers behind. If it comes back the same, changes have gone by without a probe.
    const bool hasList = m_profile.HasTrustedServerList();
    // The exchange stands first so that m_profileHadList is updated on every call that gets here.
    // If a list is deleted and the same one returns, the flag goes from true to false and back,
    // and the second step sets listIsBack although the servers are equal.
    const bool listIsBack = !std::exchange(m_profileHadList, hasList) && hasList;
    const TrustedServerList servers = m_profile.GetTrustedServerList();
    if (!m_detection->HasTNDConfigChanged(servers) && !listIsBack) {
        return;
    }
    chooseSecondaryHost(servers);
    if (!hasList) {
        // With no list left to probe, the decision goes back to the VPN agent's record.
        fetchAndReportCurrentTNDState();
    } else if (isReachable(kNoRepoll) && isTunnelSettled() && startFindsDetectionRunning()) {
        resetTrust();
        logTrigger();
        m_detection->NotifyProfileChange();
    }
}

bool CPYXTND::usesDetection() const {
    return m_detection && m_profile.HasTrustedServerList();
}

// Probing waits while the tunnel is between states. Reaching one of these two is itself a tunnel
// change, so reportTunnelChange then triggers the probe.
bool CPYXTND::isTunnelSettled() const {
    return m_tunnelState == STATE_DISCONNECTED || m_tunnelState == STATE_CONNECTED;
}

bool CPYXTND::isReachable(const char* complaint) const {
    if (m_reachability != NETWORK_REACHABLE) {
        LOG_INFO("%s", complaint);
        return false;
    }
    return true;
}

// A detection that has only just started probes by itself; one that was running has to be told.
bool CPYXTND::startFindsDetectionRunning() {
    // A start that fails also gives false, so nothing is notified. m_detection must not be null.
    return m_detection->Start() == LV_ALREADY_RUNNING;
}

// Takes back the trust at once, so that a verdict from the former network does not hold while a
// new probe runs. Needs m_detection, which callers check first.
void CPYXTND::resetTrust() {
    OnTrustedStateChange(TND_UNTRUSTED);
    m_detection->SetTNDState(TND_UNKNOWN);
}

void CPYXTND::logTrigger() const {
    LOG_INFO("VPN is %s. Triggering PYXTND...", m_tunnelState == STATE_CONNECTED ? "Connected" : "Disconnected");
}
