#include "kdf/api/layer4/SenderCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "Platform/Runtime/Logger.h"

namespace {

// Of each verdict. Asking the kernel about them all every second costs some milliseconds at most.
constexpr size_t kMaxSenders = 64;
constexpr int kMaxReviewsSinceClosed = 5;

bool isTrusted(uid_t user) {
    return user == 0 || user == geteuid();
}

void logRefused(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("Refused %" PRIu64 " datagram(s) not known to come from root or the agent's own user", count);
    }
}

} // namespace

bool SenderCheck::Admits(const sockaddr_in& sender) {
    if (find(m_trusted, sender)) {
        return true;
    }
    if (!find(m_refused, sender)) {
        const std::optional<UdpSockets::Socket> socket = UdpSockets::FindSender(sender, m_listener);
        if (socket && isTrusted(socket->owner)) {
            remember(m_trusted, sender, socket->cookie);
            return true;
        }
        // One that has closed since has nothing to be known by.
        if (socket) {
            remember(m_refused, sender, socket->cookie);
        }
    }
    m_refusals.Add();
    reportRefusals();
    return false;
}

void SenderCheck::Review(bool datagramsWaiting) {
    review(m_trusted, true, datagramsWaiting);
    review(m_refused, false, datagramsWaiting);
    reportRefusals();
}

void SenderCheck::ReportAtStop() {
    logRefused(m_refusals.Take());
}

const SenderCheck::Sender* SenderCheck::find(const Senders& senders, const sockaddr_in& address) {
    const auto found = std::find_if(senders.begin(), senders.end(), [&](const Sender& known) {
        return known.address.sin_port == address.sin_port && known.address.sin_addr.s_addr == address.sin_addr.s_addr;
    });
    return found != senders.end() ? &*found : nullptr;
}

void SenderCheck::remember(Senders& senders, const sockaddr_in& address, uint64_t socket) {
    if (senders.size() == kMaxSenders) {
        senders.erase(senders.begin());
    }
    senders.push_back({address, socket});
}

// A verdict stays with its socket. Once another socket has the address, even of the same user, its next datagram is
// judged afresh.
void SenderCheck::review(Senders& senders, bool trusted, bool datagramsWaiting) {
    std::erase_if(senders, [&](Sender& sender) {
        const std::optional<UdpSockets::Socket> now = UdpSockets::FindSender(sender.address, m_listener);
        if (!now) {
            return !trusted || !datagramsWaiting || ++sender.reviewsSinceClosed > kMaxReviewsSinceClosed;
        }
        return now->cookie != sender.socket || isTrusted(now->owner) != trusted;
    });
}

void SenderCheck::reportRefusals() {
    logRefused(m_refusals.TakeIfDue(std::chrono::steady_clock::now()));
}
