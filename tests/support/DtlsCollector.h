#pragma once

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Platform/System/UniqueFd.h"
#include "Platform/System/Waker.h"
#include "support/Certificates.h"
#include "support/Collector.h"

// An OpenSSL DTLS server that listens from its construction, by default on a free port. What it received outlasts a
// restart; its sessions do not.
class DtlsCollector final : public Collector {
public:
    enum class Farewell { CloseNotify, None };

    // With a certificate for its address, from an authority that it adds to the sandbox's trust store.
    explicit DtlsCollector(const std::string& address = "127.0.0.1", uint16_t port = 0);
    explicit DtlsCollector(const TestCertificate& certificate, const std::string& address = "127.0.0.1",
                           uint16_t port = 0);
    ~DtlsCollector() override { Stop(Farewell::None); }

    uint16_t Port() const { return m_port; }

    // Closes the port, so that the host refuses what is sent there, and opens it again.
    void Stop(Farewell farewell);
    void Start();

    int Handshakes() const { return m_handshakes; }

    // Datagrams that were no DTLS at all.
    int PlainDatagrams() const { return m_plainDatagrams; }

private:
    void serve();
    std::shared_ptr<SSL> newSession(sockaddr_storage peer);
    void feed(SSL* session, ByteView datagram);

    const std::string m_address;
    const std::shared_ptr<SSL_CTX> m_context;
    uint16_t m_port;
    UniqueFd m_socket;
    std::map<std::string, std::shared_ptr<SSL>> m_sessions; // By the bytes of the peer's address.
    std::atomic<int> m_handshakes = 0;
    std::atomic<int> m_plainDatagrams = 0;
    Waker m_stop;
    std::thread m_thread;
};
