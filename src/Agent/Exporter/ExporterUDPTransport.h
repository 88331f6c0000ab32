#pragma once

#include <memory>

#include "Agent/Exporter/ExporterTransport.h"
#include "Platform/Runtime/LossTally.h"

// Sends each message as one datagram, from a local port at or a little above 25001. Collectors tell exporters apart by
// that port, so the socket is kept for as long as the collector's address family stays the same. The socket is
// connected to the collector, which spares each message a route lookup, but fixes the source address until the next
// connection: so every Connect and Reconnect connects it anew.
class ExporterUDPTransport final : public IExporterTransport {
public:
    // Waking `stop` ends a name lookup. It outlives the transport.
    explicit ExporterUDPTransport(const Waker& stop);
    ~ExporterUDPTransport() override;

    // A failed lookup keeps the socket, and with it the port, but nothing more goes to the previous collector. Fails as
    // well when no route leads to the collector; Reconnect can then try again.
    LV_STATUSCODE Connect(const std::string& host, uint16_t port) override;

    // Fails without sending when an earlier datagram was refused, since the collector may have restarted and forgotten
    // the templates, and when the machine's addresses or routes have changed under the connection, which then has to
    // be made again.
    LV_STATUSCODE Send(ByteView message, const SendHandler& handler) override;
    LV_STATUSCODE Disconnect() override;
    LV_STATUSCODE Reconnect(bool& moved) override;

private:
    struct Channel;

    LV_STATUSCODE resolveHandler(const HostAddress& address);
    LV_STATUSCODE openSocket(int family);
    bool connectChannel();

    const Waker& m_stop;
    std::unique_ptr<Channel> m_channel; // Null unless its socket is open and bound.
    LossTally m_connectionFaults;       // Sends that failed for a fault of the connection itself.
};
