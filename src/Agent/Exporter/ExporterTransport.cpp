/*
 * Shared helpers for the transports: periodic work during waits, name lookup and a bounded wait
 * for buffer space.
 */
#include "Agent/Exporter/ExporterTransport.h"

#include <poll.h>

#include <cerrno>

#include "Platform/Runtime/Logger.h"

void IExporterTransport::workWhileWaiting() {
    if (const auto now = std::chrono::steady_clock::now(); m_work && now - m_worked >= kWorkInterval) {
        // Stamped before the work runs, so the interval counts from start to start.
        m_worked = now;
        m_work();
    }
}

std::optional<HostAddress> IExporterTransport::resolve(const std::string& host, uint16_t port, const Waker& stop) {
    const HostLookup lookup = LookUpHost(host, port, stop);
    if (lookup.addresses.empty()) {
        LOG_ERROR("Failed to resolve endpoint with error: %s", lookup.error.c_str());
        return std::nullopt;
    }
    return lookup.addresses.front();
}

bool IExporterTransport::waitUntilWritable(int socket) {
    constexpr int kLimitMs = 500;
    pollfd watched{socket, POLLOUT, 0};
    // A socket error also ends the wait with true; the repeated write then reports it.
    return TEMP_FAILURE_RETRY(poll(&watched, 1, kLimitMs)) > 0;
}
