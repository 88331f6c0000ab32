#include "Agent/Exporter/ExporterUDPTransport.h"

#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Platform/Runtime/Logger.h"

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
            LOG_ERROR("Failed to bind to port %d.", port);
            return false;
        }
        port += random() % kPortSteps;
    }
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
    bool connected = false; // To the collector, which spares each message a route lookup.
};

ExporterUDPTransport::ExporterUDPTransport(const Waker& stop) : m_stop(stop) {}

ExporterUDPTransport::~ExporterUDPTransport() = default;

LV_STATUSCODE ExporterUDPTransport::Connect(const std::string& host, uint16_t port) {
    const std::optional<HostAddress> address = resolve(host, port, m_stop);
    return address ? resolveHandler(*address) : LV_FAILURE;
}

LV_STATUSCODE ExporterUDPTransport::resolveHandler(const HostAddress& address) {
    const bool reusable = m_channel && m_channel->collector.protocol().family() == address.Family();
    if (!reusable && openSocket(address.Family()) != LV_SUCCESS) {
        return LV_FAILURE;
    }
    std::memcpy(m_channel->collector.data(), address.Get(), address.size);
    boost::system::error_code error;
    m_channel->connected = !m_channel->socket.connect(m_channel->collector, error);
    LOG_INFO("Server resolved to %s", address.Text().c_str());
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

// A connected socket reports what an earlier datagram met, such as a refusal, and then sends nothing. The message is
// not sent then, since the next one must be the templates, for a collector that may have restarted.
LV_STATUSCODE ExporterUDPTransport::Send(ByteView message, const SendHandler& handler) {
    if (!m_channel) {
        return LV_NOT_INITIALIZED;
    }
    boost::system::error_code error;
    const auto send = [&] {
        const auto buffer = boost::asio::buffer(message.data(), message.size());
        return m_channel->connected ? m_channel->socket.send(buffer, 0, error)
                                    : m_channel->socket.send_to(buffer, m_channel->collector, 0, error);
    };
    size_t bytes = send();
    if (error == boost::asio::error::would_block && waitUntilWritable(m_channel->socket.native_handle())) {
        bytes = send();
    }
    return sendHandler(error, bytes, handler);
}

LV_STATUSCODE ExporterUDPTransport::Disconnect() {
    m_channel.reset();
    return LV_SUCCESS;
}
