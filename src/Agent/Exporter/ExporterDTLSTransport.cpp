/*
 * Keeps one DTLS session to the collector over a connected, non-blocking UDP socket, with OpenSSL
 * driven by hand. Connect builds socket, context and connection in that order and then shakes
 * hands; a failure on the way tears all of it down. Handshakes, renegotiations and confirmed
 * closes wait through waitForSocket, which also runs the exporter's periodic work. Send first
 * reads for news from the collector and writes only when there is none. OpenSSL's error queue is
 * cleared before its calls because SSL_get_error also looks at what earlier calls left there.
 */
#include "Agent/Exporter/ExporterDTLSTransport.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "Platform/Runtime/CertStore.h"
#include "Platform/Runtime/Logger.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Far above our largest message, which must not be split across records.
constexpr long kMtu = 16384;

// Until OpenSSL wants to repeat its last flight, and at most `limit`.
milliseconds timeToRetransmit(SSL* connection, milliseconds limit) {
    // Without a running timer there is nothing to repeat, so the whole limit may be waited.
    // Rounding up keeps the wait from ending just before the timer: 250.4 ms left becomes 251 ms,
    // or 100 ms if that is the limit.
    timeval timer{};
    if (DTLSv1_get_timeout(connection, &timer) != 1) {
        return limit;
    }
    const auto left = std::chrono::seconds(timer.tv_sec) + std::chrono::microseconds(timer.tv_usec);
    return std::min(std::chrono::ceil<milliseconds>(left), limit);
}

} // namespace

LV_STATUSCODE ExporterDTLSTransport::Connect(const std::string& host, uint16_t port) {
    // Set before the handshake, because certVerifyCallback checks the certificate against this
    // name.
    m_host = host;
    const std::optional<HostAddress> address = resolve(host, port, m_stop);
    if (!address || resolveHandler(*address, port) != LV_SUCCESS) {
        // Also drops a connection whose handshake failed, so that a non-null m_connection means an
        // established session to the other methods. An earlier session goes too when the lookup
        // fails.
        closeConnection();
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE ExporterDTLSTransport::resolveHandler(const HostAddress& address, uint16_t port) {
    const std::string text = address.Text();
    LOG_INFO("Server resolved to %s", text.c_str());
    // The address and port count only together with a live m_connection. They are stored before
    // the attempt and outlast a close, so without the first test a failed attempt would pass for a
    // connection.
    if (m_connection && text == m_connectedAddress && port == m_connectedPort) {
        return LV_SUCCESS;
    }
    m_connectedAddress = text;
    m_connectedPort = port;
    closeConnection();
    if (!openSocket(address) || !createContext() || !createConnection(address)) {
        return LV_FAILURE;
    }
    if (const int error = shakeHands(m_handshakeLimit, true); error != SSL_ERROR_NONE) {
        LOG_ERROR("SSL_connect failed to connect to  %s (resolved to %s) with error %d", m_host.c_str(), text.c_str(),
                  error);
        return LV_FAILURE;
    }
    LOG_INFO("DTLS Connection established to %s (resolved to %s)", m_host.c_str(), text.c_str());
    return LV_SUCCESS;
}

bool ExporterDTLSTransport::openSocket(const HostAddress& address) {
    m_socket.Reset(socket(address.Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_socket) {
        LOG_ERROR("Failed to create dtls socket with error %s", std::strerror(errno));
        return false;
    }
    // Connecting a datagram socket sends nothing. It fixes the peer, so that plain reads and
    // writes work, datagrams from elsewhere are filtered out, and a refusal by the host comes back
    // as a socket error.
    if (connect(m_socket.Get(), address.Get(), address.size) != 0) {
        LOG_ERROR("Failed to connect the socket, errorno is %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool ExporterDTLSTransport::createContext() {
    m_context.reset(SSL_CTX_new(DTLS_client_method()));
    if (!m_context) {
        LOG_ERROR("Failed to create SSL context");
        return false;
    }
    if (SSL_CTX_set_min_proto_version(m_context.get(), DTLS1_2_VERSION) != 1) {
        LOG_ERROR("Failed to set min version for DTLS.");
        return false;
    }
    // SSL_VERIFY_PEER makes a zero from the callback end the handshake; without it a client would
    // carry on with a rejected certificate. The callback replaces OpenSSL's own chain
    // verification, so the decision rests on it alone.
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(m_context.get(), certVerifyCallback, this);
    // Keeps OpenSSL from asking the socket for the path's MTU, which would override the one set in
    // createConnection.
    SSL_CTX_set_options(m_context.get(), SSL_OP_NO_QUERY_MTU);
    return true;
}

bool ExporterDTLSTransport::createConnection(const HostAddress& address) {
    // BIO_NOCLOSE leaves the descriptor to m_socket, which would otherwise be closed twice.
    Owned<BIO, BIO_free> channel(BIO_new_dgram(m_socket.Get(), BIO_NOCLOSE));
    if (!channel) {
        LOG_ERROR("Failed to create bio");
        return false;
    }
    // The datagram BIO does not find out by itself that the socket is connected. Told the peer, it
    // uses plain sends instead of naming a destination each time.
    sockaddr_storage peer = address.storage;
    BIO_ctrl(channel.get(), BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);

    m_connection.reset(SSL_new(m_context.get()));
    if (!m_connection) {
        LOG_ERROR("Failed to create SSL structure");
        return false;
    }
    SSL_set_mtu(m_connection.get(), kMtu);
    SSL_set_connect_state(m_connection.get());
    // SSL_set_bio takes over the one reference when both sides are the same BIO, so it is released
    // here and SSL_free frees it. Until this point an early return frees it through its owner.
    BIO* const bothSides = channel.release();
    SSL_set_bio(m_connection.get(), bothSides, bothSides);
    return true;
}

// The first handshake, or a renegotiation. Returns the SSL_ERROR number. Left to itself, OpenSSL would try a silent
// collector for eight minutes.
int ExporterDTLSTransport::shakeHands(milliseconds limit, bool wakeable) {
    SSL* const connection = m_connection.get();
    const auto deadline = steady_clock::now() + limit;
    while (true) {
        ERR_clear_error();
        const int error = SSL_get_error(connection, SSL_do_handshake(connection));
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        // Success and real errors return at once. When time runs out, the caller gets the pending
        // SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE, which is how a silent collector shows.
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left.count() <= 0) {
            return error;
        }
        const short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        const Waker::Result result = waitForSocket(events, timeToRetransmit(connection, left), wakeable);
        // DTLSv1_handle_timeout repeats the last flight only if its timer has expired, so calling
        // it after the socket became ready does no harm. It is negative once OpenSSL gives up
        // repeating.
        if (result == Waker::Result::Woken || result == Waker::Result::Failed ||
            DTLSv1_handle_timeout(connection) < 0) {
            return error;
        }
    }
}

// A handshake or a close can take seconds, in steps short enough for the exporter's work in between.
Waker::Result ExporterDTLSTransport::waitForSocket(short events, milliseconds timeout, bool wakeable) {
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        const milliseconds left =
            std::max(std::chrono::ceil<milliseconds>(deadline - steady_clock::now()), milliseconds::zero());
        // A timeout of 120 ms is waited in steps of 50, 50 and 20 ms; the last is recognized by
        // `left` being no more than one interval. A timeout of zero still polls once.
        const Waker::Result result = pollSocket(events, std::min(left, kWorkInterval), wakeable);
        workWhileWaiting();
        if (result != Waker::Result::TimedOut || left <= kWorkInterval) {
            return result;
        }
    }
}

Waker::Result ExporterDTLSTransport::pollSocket(short events, milliseconds timeout, bool wakeable) const {
    if (wakeable) {
        return m_stop.Wait(m_socket.Get(), events, timeout);
    }
    pollfd entry{.fd = m_socket.Get(), .events = events, .revents = 0};
    const int ready = poll(&entry, 1, static_cast<int>(timeout.count()));
    return ready > 0 ? Waker::Result::Ready : ready == 0 ? Waker::Result::TimedOut : Waker::Result::Failed;
}

// Writing into a session that the collector has forgotten succeeds, and so does every write after it: only an answer
// that the collector can give within the session shows that it still holds it. A renegotiation is such an answer,
// and so is its refusal, after which OpenSSL ends the session itself.
IExporterTransport::SessionCheck ExporterDTLSTransport::CheckSession(milliseconds limit, bool wakeable) {
    // There is no session left to answer for the records.
    if (!m_connection) {
        return SessionCheck::Lost;
    }
    if (m_renegotiationRefused) {
        return closeAndConfirm(limit, wakeable) ? SessionCheck::Closed : SessionCheck::Lost;
    }
    ERR_clear_error();
    // An abbreviated handshake costs the collector no signature and us no certificate check.
    const int error =
        SSL_renegotiate_abbreviated(m_connection.get()) == 1 ? shakeHands(limit, wakeable) : SSL_ERROR_SSL;
    if (error == SSL_ERROR_NONE) {
        return SessionCheck::Alive;
    }
    // The reason is that of the last handshake step, since shakeHands clears the queue before each
    // one. The refusal came within the session, so the earlier messages count as arrived, and
    // Closed makes the caller connect again.
    if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_NO_RENEGOTIATION) {
        LOG_INFO("The collector refuses renegotiation, so its sessions are checked by closing them from now on");
        m_renegotiationRefused = true;
        closeConnection();
        return SessionCheck::Closed;
    }
    // The connection stays in place here, and Connect would keep it for the same address and port.
    // A new session therefore needs Disconnect first.
    return SessionCheck::Lost;
}

// Whether the collector answered our close notification with its own.
bool ExporterDTLSTransport::closeAndConfirm(milliseconds limit, bool wakeable) {
    SSL* const connection = m_connection.get();
    const auto deadline = steady_clock::now() + limit;
    ERR_clear_error();
    int result = SSL_shutdown(connection);
    // SSL_shutdown gives 0 when our notification is out but the collector's has not come, and 1
    // once both have. Later calls only read for the answer. DTLS does not repeat alerts, so if
    // either notification is lost, this runs to the limit and reports false.
    while (result == 0 || (result < 0 && SSL_get_error(connection, result) == SSL_ERROR_WANT_READ)) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || waitForSocket(POLLIN, left, wakeable) != Waker::Result::Ready) {
            break;
        }
        ERR_clear_error();
        result = SSL_shutdown(connection);
    }
    closeConnection();
    return result == 1;
}

int ExporterDTLSTransport::certVerifyCallback(X509_STORE_CTX* storeContext, void* transport) {
    LOG_INFO("DTLS Cert verification function called");
    X509* const leaf = X509_STORE_CTX_get0_cert(storeContext);
    if (leaf == nullptr) {
        LOG_ERROR("Certificate context passed is NULL");
        return 0;
    }
    // The chain as the collector sent it, which usually holds the leaf too. The loop skips that
    // copy, so the leaf stands first and only once: leaf and intermediate stay a chain of two.
    const STACK_OF(X509)* const untrusted = X509_STORE_CTX_get0_untrusted(storeContext);
    if (untrusted == nullptr) {
        LOG_ERROR("Certificate chain is NULL");
        return 0;
    }
    LVRuntime::CertificateChain chain{std::make_shared<LVRuntime::Certificate>(leaf)};
    for (int index = 0; index < sk_X509_num(untrusted); ++index) {
        if (X509* const certificate = sk_X509_value(untrusted, index); X509_cmp(certificate, leaf) != 0) {
            chain.push_back(std::make_shared<LVRuntime::Certificate>(certificate));
        }
    }
    const std::string& host = static_cast<const ExporterDTLSTransport*>(transport)->m_host;
    uint32_t error = 0;
    // OpenSSL takes 1 as accepted and 0 as rejected. Both the status and the separate error number
    // must report success.
    return COSXCertStore().VerifyServerCertificate(chain, host, error) == LV_SUCCESS && error == 0 ? 1 : 0;
}

LV_STATUSCODE ExporterDTLSTransport::Send(ByteView message, const SendHandler& /*handler*/) {
    if (!m_connection || message.empty()) {
        LOG_ERROR("Send failed with unexpected error");
        return LV_UNEXPECTED;
    }
    ERR_clear_error();
    int error = readNotifications();
    // SSL_ERROR_WANT_READ is the good case: nothing is waiting and the session is open. Another
    // result skips the write and fails the call, and the message is not sent.
    if (error == SSL_ERROR_WANT_READ) {
        error = writeRecord(message);
    }
    if (error == SSL_ERROR_NONE) {
        return LV_SUCCESS;
    }
    LOG_ERROR("SSL_write failed with error %d", error);
    if ((SSL_get_shutdown(m_connection.get()) & SSL_RECEIVED_SHUTDOWN) != 0) {
        LOG_INFO("Shutdown sent by server");
    }
    return LV_FAILURE;
}

// Writing to a closed session succeeds; only a read tells that the collector has left. SSL_ERROR_WANT_READ means that
// it has said nothing of the kind.
int ExporterDTLSTransport::readNotifications() {
    std::array<uint8_t, 256> ignored;
    int result = 0;
    // Application data from the collector is read and dropped until nothing is left, so a close
    // notification queued behind it is seen in the same call.
    do {
        result = SSL_read(m_connection.get(), ignored.data(), ignored.size());
    } while (result > 0);
    return SSL_get_error(m_connection.get(), result);
}

int ExporterDTLSTransport::writeRecord(ByteView message) {
    SSL* const connection = m_connection.get();
    const auto write = [&] {
        return SSL_get_error(connection, SSL_write(connection, message.data(), static_cast<int>(message.size())));
    };
    const int error = write();
    // Repeats the write once, with the same buffer and length, as OpenSSL requires after
    // SSL_ERROR_WANT_WRITE. If the send buffer stays full, the message fails.
    return error == SSL_ERROR_WANT_WRITE && waitUntilWritable(m_socket.Get()) ? write() : error;
}

LV_STATUSCODE ExporterDTLSTransport::Disconnect() {
    closeConnection();
    return LV_SUCCESS;
}

void ExporterDTLSTransport::closeConnection() {
    if (m_connection) {
        // Sends our close notification without waiting for an answer. It needs the socket, which
        // is therefore closed last.
        SSL_shutdown(m_connection.get());
    }
    m_connection.reset();
    m_context.reset();
    m_socket.Reset();
}
