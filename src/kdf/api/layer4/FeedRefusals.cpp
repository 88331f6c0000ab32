#include "kdf/api/layer4/FeedRefusals.h"

#include <cinttypes>

#include "Platform/Runtime/Logger.h"

namespace {

constexpr std::array<const char*, FeedRefusals::kKinds> kReasons{
    "too little",
    "more than expected",
    "unknown type",
    "unknown version of the flow data",
    "invalid total length in the flow data",
    "unknown address family in the flow data",
    "invalid protocol in the flow data",
    "unknown version of the pid info message",
    "invalid total length in the pid info message",
};

} // namespace

// When others of the kind wait to be told, the line that counts them counts this one too.
bool FeedRefusals::Refuse(Kind kind, Clock::time_point now) {
    s_inAll.fetch_add(1, std::memory_order_relaxed);
    m_tallies[kind].Add();
    const uint64_t due = m_tallies[kind].TakeIfDue(now);
    if (due > 1) {
        report(kind, due);
    }
    return due == 1;
}

void FeedRefusals::ReportDue(Clock::time_point now) {
    for (size_t kind = 0; kind < kKinds; ++kind) {
        report(static_cast<Kind>(kind), m_tallies[kind].TakeIfDue(now));
    }
}

void FeedRefusals::ReportAtStop() {
    for (size_t kind = 0; kind < kKinds; ++kind) {
        report(static_cast<Kind>(kind), m_tallies[kind].Take());
    }
}

void FeedRefusals::report(Kind kind, uint64_t count) {
    if (count > 0) {
        LOG_WARNING("Ignored %" PRIu64 " more damaged datagram(s) of the flow feed: %s", count, kReasons[kind]);
    }
}
