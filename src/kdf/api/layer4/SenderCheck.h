#pragma once

#include <netinet/in.h>

#include <vector>

#include "Platform/Runtime/LossTally.h"
#include "Platform/System/UdpSockets.h"

// Any local user can send to a loopback port, so a datagram counts only if it comes from a socket of root or of the
// agent's own user. The kernel is asked about a socket once, at its first datagram, and its verdict is kept for that
// socket only: a flood from another user's socket costs one look in a short list a datagram. Listener thread only.
class SenderCheck {
public:
    explicit SenderCheck(const sockaddr_in& listener) : m_listener(listener) {}

    bool Admits(const sockaddr_in& sender);

    // Call every second. Forgets the senders whose address another socket has taken, and those that have closed, since
    // anybody can then take their port; but a trusted one not while its last datagrams may still be waiting.
    void Review(bool datagramsWaiting);

    // Logs the refusals that a limit on the rate has held back.
    void ReportAtStop();

private:
    struct Sender {
        sockaddr_in address;
        uint64_t socket; // Its cookie.
        int reviewsSinceClosed = 0;
    };
    using Senders = std::vector<Sender>;

    // A list is of one verdict, so that the refused, however many, never push out the trusted.
    static const Sender* find(const Senders& senders, const sockaddr_in& address);
    static void remember(Senders& senders, const sockaddr_in& address, uint64_t socket);
    void review(Senders& senders, bool trusted, bool datagramsWaiting);
    void reportRefusals();

    const sockaddr_in m_listener;
    Senders m_trusted;
    Senders m_refused;
    LossTally m_refusals;
};
