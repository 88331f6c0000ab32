#pragma once

#include <chrono>

#include <openssl/ssl.h>

#include "Agent/Exporter/ExporterTransport.h"
#include "Platform/Runtime/Owned.h"
#include "Platform/System/UniqueFd.h"

// Sends each message as one DTLS 1.2 record, to a collector whose certificate the system trusts for the host name.
class ExporterDTLSTransport final : public IExporterTransport {
public:
    // Waking `stop` ends a name lookup or a handshake. It outlives the transport.
    explicit ExporterDTLSTransport(const Waker& stop,
                                   std::chrono::milliseconds handshakeLimit = std::chrono::seconds(10))
        : m_stop(stop), m_handshakeLimit(handshakeLimit) {}
    ~ExporterDTLSTransport() override { closeConnection(); }

    // Keeps a connection that is up with the same address and port.
    LV_STATUSCODE Connect(const std::string& host, uint16_t port) override;

    // Fails once the collector has closed the session or its host has refused a datagram. Never calls the handler.
    // A refusal may answer any message since the last session check.
    LV_STATUSCODE Send(ByteView message, const SendHandler& handler) override;
    LV_STATUSCODE Disconnect() override;

    // A renegotiation, which keeps the session, or an orderly close once the collector has refused renegotiation.
    bool ChecksSessions() const override { return true; }
    bool ChecksByClosing() const override { return m_renegotiationRefused; }
    SessionCheck CheckSession(std::chrono::milliseconds limit, bool wakeable) override;

private:
    static int certVerifyCallback(X509_STORE_CTX* storeContext, void* transport);

    LV_STATUSCODE resolveHandler(const HostAddress& address, uint16_t port);
    bool openSocket(const HostAddress& address);
    bool createContext();
    bool createConnection(const HostAddress& address);
    int shakeHands(std::chrono::milliseconds limit, bool wakeable);
    bool closeAndConfirm(std::chrono::milliseconds limit, bool wakeable);
    Waker::Result waitForSocket(short events, std::chrono::milliseconds timeout, bool wakeable);
    Waker::Result pollSocket(short events, std::chrono::milliseconds timeout, bool wakeable) const;
    int readNotifications();
    int writeRecord(ByteView message);
    void closeConnection();

    const Waker& m_stop;
    const std::chrono::milliseconds m_handshakeLimit;
    std::string m_host;
    std::string m_connectedAddress;
    uint16_t m_connectedPort = 0;
    bool m_renegotiationRefused = false; // By this collector, which is then checked by closing its sessions.
    UniqueFd m_socket;
    Owned<SSL_CTX, SSL_CTX_free> m_context;
    Owned<SSL, SSL_free> m_connection; // Outside Connect, null unless its handshake succeeded.
};
