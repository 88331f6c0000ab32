/*
 * Writes VPN state through m_writer and then signals m_events, so that a reader woken by the
 * signal finds the change in place. A step that fails throws in check, and then no event is
 * posted.
 */
#include "support/VpnPublisher.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace {

void check(bool ok) {
    if (!ok) {
        throw std::runtime_error("Cannot publish the VPN state");
    }
}

} // namespace

VpnPublisher::VpnPublisher() {
    bool ok = false;
    m_writer = std::make_unique<CInterModuleVPNStateReaderWriter>(ok, MODULE_ID_PUBLISHER);
    // Checked before the next constructor reports through the same flag.
    check(ok);
    m_events = std::make_unique<CInterProcessSync>(MODULE_ID_PUBLISHER, PRIMITIVE_EVENT, ok);
    check(ok);
}

VpnPublisher::~VpnPublisher() {
    m_events->Unlink();
}

void VpnPublisher::SetTrusted(bool trusted) {
    check(m_writer->SetNetworkState(NES_NETWORK_ACCESSIBLE));
    check(m_writer->SetTndNetworkType(trusted ? NT_TRUSTED : NT_UNTRUSTED));
    Post();
}

void VpnPublisher::SetTunnel(VPN_TUNNEL_STATE state, const std::string& ipv4, const std::string& ipv6) {
    VPNSharedState record;
    record.tunnelState = state;
    // inet_pton returns 1 only for a well-formed address, so a malformed one throws before
    // anything is written.
    check(inet_pton(AF_INET, ipv4.c_str(), record.ipv4Address) == 1);
    check(inet_pton(AF_INET6, ipv6.c_str(), record.ipv6Address) == 1);
    // The local record only lays out the bytes; just the kConfigSize bytes from kConfigOffset on
    // reach the writer.
    const std::span bytes(reinterpret_cast<const uint8_t*>(&record), sizeof record);
    check(m_writer->SetVpnConfig(bytes.subspan<VPNSharedState::kConfigOffset, VPNSharedState::kConfigSize>()));
    Post();
}

void VpnPublisher::Post() {
    check(m_events->SignalAll());
}
