#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/HostLookup.h"

// Carries messages to the collector. The exporter owns it and calls it on its own thread only. Every call has finished
// its work when it returns.
class IExporterTransport {
public:
    using SendHandler = std::function<LV_STATUSCODE(LV_STATUSCODE status, uint32_t bytes)>;

    virtual ~IExporterTransport() = default;

    virtual LV_STATUSCODE Connect(const std::string& host, uint16_t port) = 0;
    virtual LV_STATUSCODE Send(ByteView message, const SendHandler& handler) = 0;
    virtual LV_STATUSCODE Disconnect() = 0;

    // After a failed Send: whether the message before that one, which went out, is now known not to have arrived.
    virtual bool WasPreviousMessageRefused() const { return false; }

protected:
    // The first address of the host. Logs why there is none.
    static std::optional<HostAddress> resolve(const std::string& host, uint16_t port, const Waker& stop);

    // Gives a full send buffer a moment to drain, short enough not to hold up a shutdown.
    static bool waitUntilWritable(int socket);
};
