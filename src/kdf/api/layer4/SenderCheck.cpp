#include "kdf/api/layer4/SenderCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/UdpSockets.h"

namespace {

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
    if (std::any_of(m_verified.begin(), m_verified.end(), [&](const Sender& known) {
            return known.address.sin_port == sender.sin_port && known.address.sin_addr.s_addr == sender.sin_addr.s_addr;
        })) {
        return true;
    }
    if (const auto owner = UdpSockets::FindOwner(sender, m_listener); !owner || !isTrusted(*owner)) {
        m_refused.Add();
        reportRefusals();
        return false;
    }
    if (m_verified.size() == kMaxSenders) {
        m_verified.erase(m_verified.begin());
    }
    m_verified.push_back({sender});
    return true;
}

void SenderCheck::Review(bool datagramsWaiting) {
    for (auto sender = m_verified.begin(); sender != m_verified.end();) {
        const auto owner = UdpSockets::FindOwner(sender->address, m_listener);
        const bool keep =
            owner ? isTrusted(*owner) : datagramsWaiting && ++sender->reviewsSinceClosed <= kMaxReviewsSinceClosed;
        sender = keep ? sender + 1 : m_verified.erase(sender);
    }
    reportRefusals();
}

void SenderCheck::ReportAtStop() {
    logRefused(m_refused.Take());
}

void SenderCheck::reportRefusals() {
    logRefused(m_refused.TakeIfDue(std::chrono::steady_clock::now()));
}
