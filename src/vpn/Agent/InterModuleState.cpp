#include "vpn/Agent/InterModuleState.h"

#include "Platform/Runtime/Logger.h"
#include "vpn/Agent/SharedMemory.h"

namespace {

std::span<uint8_t> bytesOf(VPNSharedState& state) {
    return {reinterpret_cast<uint8_t*>(&state), sizeof state};
}

} // namespace

CInterModuleVPNStateReaderWriter::CInterModuleVPNStateReaderWriter(bool& ok, MODULE_ID module) : m_module(module) {
    ok = openSegment();
}

CInterModuleVPNStateReaderWriter::~CInterModuleVPNStateReaderWriter() {
    if (m_module == MODULE_ID_PUBLISHER && !m_segment->RemoveSharedMemory()) {
        LOG_ERROR("Failed to erase shared memory and its resources permanently");
    }
}

bool CInterModuleVPNStateReaderWriter::openSegment() {
    m_segment = std::make_unique<CSharedMemory>(m_module, sizeof m_record, m_open, bytesOf(m_record));
    if (!m_open) {
        LOG_ERROR("CSharedMemory failed");
    }
    return m_open;
}

bool CInterModuleVPNStateReaderWriter::IsReplaced() const {
    return m_segment->IsReplaced();
}

bool CInterModuleVPNStateReaderWriter::GetCurrentState(VPNSharedState& state) {
    uint32_t length = 0;
    if (!m_segment->ReadSharedMemory(length, bytesOf(m_record))) {
        LOG_ERROR("Unable to read from the memory location, buff size required = %u", length);
        return false;
    }
    state = m_record;
    return true;
}

bool CInterModuleVPNStateReaderWriter::SetNetworkState(VPN_NETWORK_STATE state) {
    m_record.networkState = state;
    return publish();
}

bool CInterModuleVPNStateReaderWriter::SetNetworkInterfaceChange(NETWORK_INTERFACE_CHANGE change) {
    return publish(change);
}

bool CInterModuleVPNStateReaderWriter::SetUserSessionChange(uint32_t change) {
    return publish(NIFCHANGE_NONE, change);
}

bool CInterModuleVPNStateReaderWriter::SetVpnConfig(std::span<const uint8_t, VPNSharedState::kConfigSize> config) {
    std::copy(config.begin(), config.end(), bytesOf(m_record).begin() + VPNSharedState::kConfigOffset);
    return publish();
}

bool CInterModuleVPNStateReaderWriter::SetTndNetworkType(TND_NETWORK_TYPE type) {
    m_record.tndNetworkType = type;
    return publish();
}

bool CInterModuleVPNStateReaderWriter::publish(NETWORK_INTERFACE_CHANGE interfaceChange, uint32_t userSessionChange) {
    m_record.interfaceChange = interfaceChange;
    m_record.userSessionChange = userSessionChange;
    uint32_t length = 0;
    if (!m_segment->WriteToSharedMemory(bytesOf(m_record), length)) {
        LOG_ERROR("Unable to write to the shared memory, buff size required = %u", length);
        return false;
    }
    return true;
}
