/*
 * Finds out whether a configured server can be reached over TLS and shows an acceptable
 * certificate. The answer is an objection in words, or nothing when the server is accepted.
 * ObjectionToServer looks up the host and gives each address a fresh Probe, which connects, shakes
 * hands and then judges the certificate. Failing steps leave their reason in OpenSSL's error queue
 * or in errno, where lastError picks it up, so no other call that could change them should come
 * between.
 */
#include "Platform/Runtime/TrustProbe.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Platform/Runtime/CertStore.h"
#include "Platform/Runtime/Owned.h"
#include "Platform/System/HostLookup.h"

namespace {

using Objection = std::optional<std::string>;

// OpenSSL writes with write(2), which raises SIGPIPE once the peer has gone.
class BrokenPipeGuard {
public:
    // Blocks the signal for the calling thread alone, so a failed write only returns EPIPE and
    // other threads keep their handling.
    BrokenPipeGuard() {
        sigemptyset(&m_brokenPipe);
        sigaddset(&m_brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_brokenPipe, &m_before);
    }

    ~BrokenPipeGuard() {
        const timespec noWait{};
        // Takes a pending SIGPIPE off the thread before the old mask returns; otherwise it would
        // be delivered at that moment. The zero timeout makes this return at once when none is
        // pending.
        TEMP_FAILURE_RETRY(sigtimedwait(&m_brokenPipe, nullptr, &noWait));
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }

private:
    sigset_t m_brokenPipe{};
    sigset_t m_before{};
};

std::string lastError() {
    if (const char* reason = ERR_reason_error_string(ERR_get_error())) {
        return reason;
    }
    return errno != 0 ? std::strerror(errno) : "The server closed the connection";
}

// One connection to one address.
class Probe {
public:
    Probe(const CTrustedServer& server, std::chrono::milliseconds limit, const Waker& stop)
        : m_server(server), m_deadline(std::chrono::steady_clock::now() + limit), m_stop(stop) {}

    Objection Run(const HostAddress& address) {
        // The queue belongs to the thread and outlives a Probe. An old entry would mislead both
        // SSL_get_error and lastError.
        ERR_clear_error();
        if (!connectTo(address) || !createSession() || !shakeHands()) {
            return lastError();
        }
        SSL_shutdown(m_session.get());
        return judgeCertificate();
    }

private:
    bool waitFor(short events) const {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not zero. The deadline is
        // shared by the connection and all rounds of the handshake.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_stop.Wait(m_socket.Get(), events, left) != Waker::Result::Ready) {
            errno = ETIMEDOUT;
            return false;
        }
        return true;
    }

    bool connectTo(const HostAddress& address) {
        m_socket.Reset(socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int error = 0;
        socklen_t size = sizeof error;
        // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
        // attempt ends, well or badly, and SO_ERROR tells which; a refusal is then copied to errno
        // for lastError.
        if (!m_socket || (connect(m_socket.Get(), address.Get(), address.size) != 0 && errno != EINPROGRESS) ||
            !waitFor(POLLOUT) || getsockopt(m_socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return false;
        }
        errno = error;
        return error == 0;
    }

    // The certificate is judged afterwards. The handshake still proves that the server holds its key.
    bool createSession() {
        const Owned<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_client_method()));
        // The session keeps its own reference to the context, so the local one may go at the end
        // of this method.
        m_session.reset(context ? SSL_new(context.get()) : nullptr);
        const std::string& host = m_server.GetAddress();
        return m_session && SSL_set_min_proto_version(m_session.get(), TLS1_2_VERSION) == 1 &&
               SSL_set_fd(m_session.get(), m_socket.Get()) == 1 &&
               (IsAddressLiteral(host) || SSL_set_tlsext_host_name(m_session.get(), host.c_str()) == 1);
    }

    bool shakeHands() const {
        while (true) {
            // Cleared so that a connection closed without a system error is reported as such, and
            // not with an errno left by an earlier call.
            errno = 0;
            const int error = SSL_get_error(m_session.get(), SSL_connect(m_session.get()));
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return error == SSL_ERROR_NONE;
            }
            if (!waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                return false;
            }
        }
    }

    Objection judgeCertificate() const {
        LVRuntime::CertificateChain chain;
        const STACK_OF(X509)* sent = SSL_get_peer_cert_chain(m_session.get());
        // Without a chain sk_X509_num gives -1, so the loop is skipped and the chain stays empty.
        // The server's own certificate comes first.
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            chain.push_back(std::make_shared<LVRuntime::Certificate>(sk_X509_value(sent, i)));
        }
        if (chain.empty()) {
            return "It has no certificate";
        }
        // A configured hash decides alone, compared without regard to case; the certificate store
        // is asked only when there is none.
        if (const std::string& expected = m_server.GetCertificateHash(); !expected.empty()) {
            const std::string hash = chain.front()->GetHashText();
            return strcasecmp(hash.c_str(), expected.c_str()) == 0 ? Objection()
                                                                   : "Its certificate has the hash " + hash;
        }
        uint32_t error = 0;
        return COSXCertStore().VerifyServerCertificate(chain, m_server.GetAddress(), error) == LV_SUCCESS
                   ? Objection()
                   : "Its certificate is not trusted";
    }

    const CTrustedServer& m_server;
    const std::chrono::steady_clock::time_point m_deadline;
    const Waker& m_stop;
    UniqueFd m_socket;
    Owned<SSL, SSL_free> m_session;
};

} // namespace

// The limit applies to each address, not to the lookup: three silent addresses at 2 s each can
// take 6 s. The first accepted address ends the search; otherwise the last objection is returned,
// or the lookup's error if there was no address.
Objection ObjectionToServer(const CTrustedServer& server, std::chrono::milliseconds limit, const Waker& stop) {
    const BrokenPipeGuard guard;
    const HostLookup lookup = LookUpHost(server.GetAddress(), server.GetPort(), stop);
    Objection objection = lookup.error;
    for (const HostAddress& address : lookup.addresses) {
        objection = Probe(server, limit, stop).Run(address);
        // A sleep of zero only asks whether a stop was requested, so that the remaining addresses
        // are not tried after one.
        if (!objection || stop.Sleep(std::chrono::milliseconds(0)) == Waker::Result::Woken) {
            break;
        }
    }
    return objection;
}
