#include "support/DtlsCollector.h"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Platform/System/UdpSockets.h"
#include "support/Network.h"

namespace {

TestCertificate trustedCertificate(const std::string& address) {
    const TestCertificate authority = TestCertificate::Authority();
    authority.InstallAsTrusted();
    return authority.Issue({address});
}

} // namespace

DtlsCollector::DtlsCollector(const std::string& address, uint16_t port)
    : DtlsCollector(trustedCertificate(address), address, port) {}

DtlsCollector::DtlsCollector(const TestCertificate& certificate, const std::string& address, uint16_t port)
    : m_address(address), m_context(SSL_CTX_new(DTLS_server_method()), SSL_CTX_free), m_port(port) {
    certificate.UseIn(m_context.get());
    SSL_CTX_set_options(m_context.get(), SSL_OP_NO_QUERY_MTU);
    Start();
}

void DtlsCollector::Start() {
    m_socket = ServerSocket(SOCK_DGRAM, m_address, m_port);
    m_port = LocalPort(m_socket);
    UdpSockets::EnlargeReceiveBuffer(m_socket.Get(), kReceiveBufferBytes);
    m_stop.Reset();
    m_thread = std::thread([this] { serve(); });
}

void DtlsCollector::Stop(Farewell farewell) {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop.Wake();
    m_thread.join();
    if (farewell == Farewell::CloseNotify) {
        for (const auto& [peer, session] : m_sessions) {
            SSL_shutdown(session.get());
        }
    }
    m_sessions.clear();
    m_socket.Reset();
}

void DtlsCollector::serve() {
    Bytes buffer(UINT16_MAX);
    while (m_stop.Wait(m_socket.Get(), POLLIN) == Waker::Result::Ready) {
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        const ssize_t size = recvfrom(m_socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (size <= 0) {
            continue;
        }
        if (buffer[0] < SSL3_RT_CHANGE_CIPHER_SPEC || buffer[0] > SSL3_RT_APPLICATION_DATA) {
            ++m_plainDatagrams;
            continue;
        }
        const std::string key(reinterpret_cast<const char*>(&peer), peerSize);
        std::shared_ptr<SSL>& session = m_sessions[key];
        if (!session) {
            session = newSession(peer);
        }
        feed(session.get(), ByteView(buffer).first(size));
        // The client may come back from the same port. Its close is answered, as a collector should.
        if ((SSL_get_shutdown(session.get()) & SSL_RECEIVED_SHUTDOWN) != 0) {
            SSL_shutdown(session.get());
            m_sessions.erase(key);
        }
    }
}

// All sessions write to the one socket, and each is handed the datagrams of its peer.
std::shared_ptr<SSL> DtlsCollector::newSession(sockaddr_storage peer) {
    std::shared_ptr<SSL> session(SSL_new(m_context.get()), SSL_free);
    BIO* const output = BIO_new_dgram(m_socket.Get(), BIO_NOCLOSE);
    BIO_dgram_set_peer(output, &peer);
    SSL_set_bio(session.get(), BIO_new(BIO_s_mem()), output);
    SSL_set_mtu(session.get(), 1400);
    SSL_set_accept_state(session.get());
    return session;
}

void DtlsCollector::feed(SSL* session, ByteView datagram) {
    ERR_clear_error();
    BIO_write(SSL_get_rbio(session), datagram.data(), static_cast<int>(datagram.size()));
    if (SSL_is_init_finished(session) == 0) {
        m_handshakes += SSL_do_handshake(session) == 1 ? 1 : 0;
        return;
    }
    Bytes message(SSL3_RT_MAX_PLAIN_LENGTH);
    for (size_t size = 0; SSL_read_ex(session, message.data(), message.size(), &size) == 1;) {
        Keep(ByteView(message).first(size));
    }
}
