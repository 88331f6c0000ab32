#pragma once

#include <chrono>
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

    // While a call waits on the collector, it does this quick work of the exporter's every kWorkInterval.
    static constexpr std::chrono::milliseconds kWorkInterval{50};

    virtual ~IExporterTransport() = default;

    virtual LV_STATUSCODE Connect(const std::string& host, uint16_t port) = 0;
    virtual LV_STATUSCODE Send(ByteView message, const SendHandler& handler) = 0;
    virtual LV_STATUSCODE Disconnect() = 0;

    // Connects again to the collector of the last Connect, without a name lookup, so that the machine's present
    // addresses and routes choose the source. Sets `moved` when the collector now sees us from another address.
    // LV_NOT_INITIALIZED when no Connect has found a collector, LV_FAILURE when no route leads to it. A transport that
    // checks its sessions learns of a lost way from them, and keeps its connection here.
    virtual LV_STATUSCODE Reconnect(bool& moved) {
        moved = false;
        return LV_SUCCESS;
    }

    // What the collector's answer to a session check tells of the messages sent since the last one.
    enum class SessionCheck {
        Alive,  // They arrived, and the session goes on.
        Closed, // They arrived, and the session has ended: the next message needs a new connection.
        Lost,   // No answer came, so they may all have been lost.
    };

    // Whether a message that went out may still be lost with its session, unknown to us. Over UDP it can't be known
    // whether a message arrived, so it counts as delivered once it has gone out.
    virtual bool ChecksSessions() const { return false; }

    // Whether a check ends the session, so that the next message needs a new handshake.
    virtual bool ChecksByClosing() const { return false; }

    // Asks for an answer that the collector can give only within the session, for at most `limit`. Unless `wakeable`,
    // a stop does not cut it short. Only for a transport that ChecksSessions.
    virtual SessionCheck CheckSession(std::chrono::milliseconds /*limit*/, bool /*wakeable*/) {
        return SessionCheck::Alive;
    }

    void SetWorkWhileWaiting(std::function<void()> work) { m_work = std::move(work); }

protected:
    // The work, if it is due.
    void workWhileWaiting();

    // The first address of the host. Logs why there is none.
    static std::optional<HostAddress> resolve(const std::string& host, uint16_t port, const Waker& stop);

    // Gives a full send buffer a moment to drain, short enough not to hold up a shutdown.
    static bool waitUntilWritable(int socket);

private:
    std::function<void()> m_work;
    std::chrono::steady_clock::time_point m_worked;
};
