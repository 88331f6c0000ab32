#include "Agent/Exporter/ExporterUDPTransport.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/OpenFiles.h"

using boost::asio::ip::udp;

namespace {

constexpr uint16_t kFirstLocalPort = 25001;
constexpr int kBindTries = 5;
constexpr unsigned kPortSteps = 10;

bool bindLocalPort(udp::socket& socket, udp protocol) {
    std::minstd_rand random(std::time(nullptr));
    uint16_t port = kFirstLocalPort;
    for (int tries = 1;; ++tries) {
        boost::system::error_code error;
        socket.bind({protocol, port}, error);
        if (!error) {
            return true;
        }
        if (tries == kBindTries) {
            LOG_ERROR("Failed to bind to port %d. %s", port, OpenFiles::ErrorText(error.value()).c_str());
            return false;
        }
        port += random() % kPortSteps;
    }
}

// The source address of the connection has gone, or no route leads from it to the collector any more.
bool isConnectionFault(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == errc::invalid_argument || error == errc::network_unreachable ||
           error == errc::address_not_available;
}

LV_STATUSCODE sendHandler(const boost::system::error_code& error, size_t bytes,
                          const IExporterTransport::SendHandler& handler) {
    if (error) {
        LOG_DEBUG(DEBUG_EXPORTER, LOGLEVEL_ERROR, "CExporter::handleSend failed. with error: %s",
                  error.message().c_str());
    }
    const LV_STATUSCODE status = error ? LV_FAILURE : LV_SUCCESS;
    handler(status, static_cast<uint32_t>(bytes));
    return status;
}

} // namespace

struct ExporterUDPTransport::Channel {
    boost::asio::io_context context;
    udp::socket socket{context};
    udp::endpoint collector;
    bool resolved = false;  // The collector is the result of a lookup.
    bool connected = false; // To the collector, with the source that the routes chose then.
};

ExporterUDPTransport::ExporterUDPTransport(const Waker& stop) : m_stop(stop) {}

ExporterUDPTransport::~ExporterUDPTransport() = default;

LV_STATUSCODE ExporterUDPTransport::Connect(const std::string& host, uint16_t port) {
    if (m_channel) {
        m_channel->resolved = m_channel->connected = false;
    }
    const std::optional<HostAddress> address = resolve(host, port, m_stop);
    return address ? resolveHandler(*address) : LV_FAILURE;
}

LV_STATUSCODE ExporterUDPTransport::resolveHandler(const HostAddress& address) {
    const bool reusable = m_channel && m_channel->collector.protocol().family() == address.Family();
    if (!reusable && openSocket(address.Family()) != LV_SUCCESS) {
        return LV_FAILURE;
    }
    std::memcpy(m_channel->collector.data(), address.Get(), address.size);
    m_channel->resolved = true;
    LOG_INFO("Server resolved to %s", address.Text().c_str());
    if (!connectChannel()) {
        const int error = errno;
        LOG_ERROR("Failed to connect to the collector at %s: %s", address.Text().c_str(), std::strerror(error));
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE ExporterUDPTransport::openSocket(int family) {
    m_channel.reset();
    const udp protocol = family == AF_INET ? udp::v4() : udp::v6();
    try {
        auto channel = std::make_unique<Channel>();
        channel->socket.open(protocol);
        fcntl(channel->socket.native_handle(), F_SETFD, FD_CLOEXEC);
        channel->socket.non_blocking(true);
        if (!bindLocalPort(channel->socket, protocol)) {
            return LV_FAILURE;
        }
        m_channel = std::move(channel);
    } catch (const boost::system::system_error& error) {
        LOG_ERROR("Exception occurred while opening a socket: %s", error.what());
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

// A socket that is connected again keeps the source address of its first connection, which may belong to another
// interface or no longer exist; only a socket that is disconnected first takes the one that its route chooses now.
// The bound port stays. Sets errno when it fails.
bool ExporterUDPTransport::connectChannel() {
    const int socket = m_channel->socket.native_handle();
    const sockaddr none{.sa_family = AF_UNSPEC, .sa_data = {}};
    m_channel->connected = connect(socket, &none, sizeof none) == 0 &&
                           connect(socket, m_channel->collector.data(), m_channel->collector.size()) == 0;
    return m_channel->connected;
}

LV_STATUSCODE ExporterUDPTransport::Reconnect(bool& moved) {
    moved = false;
    if (!m_channel || !m_channel->resolved) {
        return LV_NOT_INITIALIZED;
    }
    boost::system::error_code error;
    const std::optional<boost::asio::ip::address> before =
        m_channel->connected ? std::optional(m_channel->socket.local_endpoint(error).address()) : std::nullopt;
    if (!connectChannel()) {
        return LV_FAILURE;
    }
    moved = before != m_channel->socket.local_endpoint(error).address();
    return LV_SUCCESS;
}

// A connected socket reports what an earlier datagram met, such as a refusal, and then sends nothing. The message is
// not sent then, since the next one must be the templates, for a collector that may have restarted.
LV_STATUSCODE ExporterUDPTransport::Send(ByteView message, const SendHandler& handler) {
    if (!m_channel || !m_channel->connected) {
        return LV_NOT_INITIALIZED;
    }
    boost::system::error_code error;
    const auto send = [&] {
        return m_channel->socket.send(boost::asio::buffer(message.data(), message.size()), 0, error);
    };
    size_t bytes = send();
    if (error == boost::asio::error::would_block && waitUntilWritable(m_channel->socket.native_handle())) {
        bytes = send();
    }
    if (error && isConnectionFault(error)) {
        m_connectionFaults.Add();
        if (const uint64_t faults = m_connectionFaults.TakeIfDue(std::chrono::steady_clock::now()); faults > 0) {
            LOG_WARNING("Sending to the collector failed with \"%s\" (%" PRIu64 " time(s)), so it is connected again",
                        error.message().c_str(), faults);
        }
    }
    return sendHandler(error, bytes, handler);
}

LV_STATUSCODE ExporterUDPTransport::Disconnect() {
    m_channel.reset();
    return LV_SUCCESS;
}
