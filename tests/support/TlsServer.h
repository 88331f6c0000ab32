#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "Platform/System/UniqueFd.h"
#include "Platform/System/Waker.h"
#include "support/Certificates.h"

// Shakes hands with one client after another and hangs up. With one of the test host's addresses it lives there.
class TlsServer {
public:
    // With a certificate from an authority that nobody trusts, which only its hash can vouch for.
    explicit TlsServer(const std::string& address = "127.0.0.1", uint16_t port = 0);
    explicit TlsServer(const TestCertificate& certificate, const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~TlsServer();

    uint16_t Port() const;
    const std::string& Hash() const { return m_hash; }

    // Its <TrustedServer> element, for the <TrustedServerList> of a profile.
    std::string ProfileElement() const;

    int Connections() const { return m_connections; }

    // While paused it lets clients connect, and keeps them waiting for its answer.
    void Pause(bool paused) { m_paused = paused; }

private:
    void serve();
    void shakeHands(const UniqueFd& client);

    const std::string m_address;
    const std::string m_hash;
    const std::shared_ptr<SSL_CTX> m_context;
    const UniqueFd m_listener;
    std::atomic<int> m_connections = 0;
    std::atomic<bool> m_paused = false;
    Waker m_stop;
    std::thread m_thread;
};

// A <TrustedServer> element; without a hash, the system's trust store decides.
std::string TrustedServerElement(const std::string& address, uint16_t port, const std::string& hash = "");
