/*
 * Accepts TLS clients one at a time on a background thread. The constructor readies the context
 * and the listener before it starts the thread, serve passes each client to shakeHands, and the
 * destructor wakes m_stop, on which the thread does its waiting, and joins.
 */
#include "support/TlsServer.h"

#include <poll.h>

#include <csignal>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Platform/Runtime/Owned.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Wait.h"

TlsServer::TlsServer(const std::string& address, uint16_t port)
    : TlsServer(TestCertificate::Authority().Issue({"server.test"}), address, port) {}

TlsServer::TlsServer(const TestCertificate& certificate, const std::string& address, uint16_t port)
    : m_address(address),
      m_hash(certificate.Hash()),
      m_context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
      m_listener(ServerSocket(SOCK_STREAM, address, port)) {
    certificate.UseIn(m_context.get());
    m_thread = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    m_stop.Wake();
    m_thread.join();
}

uint16_t TlsServer::Port() const {
    return LocalPort(m_listener);
}

std::string TlsServer::ProfileElement() const {
    return TrustedServerElement(m_address, Port(), m_hash);
}

void TlsServer::serve() {
    // For this thread alone, so that a test still notices a client that raises the signal.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    // Writing to a client that has hung up raises SIGPIPE, which by default ends the whole
    // process; while it is blocked, the write just fails.
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);

    while (m_stop.Wait(m_listener.Get(), POLLIN) == Waker::Result::Ready) {
        const UniqueFd client(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        ++m_connections;
        // The client is counted by now, so a test can see it while it is held. Waking m_stop ends
        // the pause too.
        while (m_paused && m_stop.Sleep(2ms) == Waker::Result::TimedOut) {
        }
        shakeHands(client);
    }
}

void TlsServer::shakeHands(const UniqueFd& client) {
    // SSL_get_error also looks at this thread's error queue, where a leftover of an earlier client
    // would make this one look failed.
    ERR_clear_error();
    const Owned<SSL, SSL_free> session(SSL_new(m_context.get()));
    SSL_set_fd(session.get(), client.Get());
    // The socket does not block, so SSL_accept asks for more input with WANT_READ. The 5 seconds
    // limit each wait, not the whole handshake.
    while (SSL_get_error(session.get(), SSL_accept(session.get())) == SSL_ERROR_WANT_READ &&
           m_stop.Wait(client.Get(), POLLIN, 5s) == Waker::Result::Ready) {
    }
}

std::string TrustedServerElement(const std::string& address, uint16_t port, const std::string& hash) {
    return Element("TrustedServer", Element("ServerAddress", address) + Element("ServerPort", std::to_string(port)) +
                                        (hash.empty() ? "" : Element("CertificateHash", hash)));
}
