#pragma once

#include <memory>

#include "Agent/Exporter/ExporterTransport.h"

// Sends each message as one datagram, from a local port at or a little above 25001. Collectors tell exporters apart by
// that port, so the socket is kept for as long as the collector's address family stays the same.
class ExporterUDPTransport final : public IExporterTransport {
public:
    // Waking `stop` ends a name lookup. It outlives the transport.
    explicit ExporterUDPTransport(const Waker& stop);
    ~ExporterUDPTransport() override;

    // A failed lookup leaves the socket and the previous collector in place.
    LV_STATUSCODE Connect(const std::string& host, uint16_t port) override;
    // Fails without sending when an earlier datagram was refused, since the collector may have restarted and forgotten
    // the templates.
    LV_STATUSCODE Send(ByteView message, const SendHandler& handler) override;
    LV_STATUSCODE Disconnect() override;

private:
    struct Channel;

    LV_STATUSCODE resolveHandler(const HostAddress& address);
    LV_STATUSCODE openSocket(int family);

    const Waker& m_stop;
    std::unique_ptr<Channel> m_channel; // Null unless its socket is open and bound.
};
