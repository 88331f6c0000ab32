#pragma once

#include <netinet/in.h>

#include <vector>

#include "Platform/Runtime/LossTally.h"

// Any local user can send to a loopback port, so a datagram counts only if it comes from a socket of root or of the
// agent's own user. Listener thread only.
class SenderCheck {
public:
    explicit SenderCheck(const sockaddr_in& listener) : m_listener(listener) {}

    // Asks the kernel about a sender's first datagram only.
    bool Admits(const sockaddr_in& sender);

    // Call every second. Forgets senders that have closed, since anybody can then take their port, but not while
    // their last datagrams may still be waiting.
    void Review(bool datagramsWaiting);

    // Logs the refusals that a limit on the rate has held back.
    void ReportAtStop();

private:
    struct Sender {
        sockaddr_in address;
        int reviewsSinceClosed = 0;
    };

    void reportRefusals();

    const sockaddr_in m_listener;
    std::vector<Sender> m_verified;
    LossTally m_refused;
};
