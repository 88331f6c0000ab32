#include "Traffic.h"

#include <arpa/inet.h>
#include <sys/prctl.h>

#include <array>
#include <cstdio>

#include "Platform/System/UdpSockets.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Wait.h"

namespace {

constexpr size_t kRelayMessageSize = 1200; // All zero, for FlowCounter.

} // namespace

double SendFlows(const Feed& feed, uint64_t count, uint32_t perSecond,
                 const std::function<uint32_t(uint64_t)>& pidOfFlow) {
    prctl(PR_SET_TIMERSLACK, 1);
    APP_FLOW flow = MakeFlowDatagram(0);
    flow.parentPid = getpid();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t number = 0; number < count; ++number) {
        flow.pid = pidOfFlow(number);
        flow.local.port = htons(32768 + number % 28000);
        flow.bytesIn = number * 7919 % 1000000;
        flow.endMicroseconds = std::chrono::system_clock::now().time_since_epoch() / 1us;
        flow.startMicroseconds = flow.endMicroseconds - flow.bytesIn;
        std::snprintf(flow.destinationHost, sizeof flow.destinationHost, "www%lu.intranet.example", number % 500);
        std::this_thread::sleep_until(start + number * 1000000000ns / perSecond);
        feed.Send(flow);
    }
    prctl(PR_SET_TIMERSLACK, 0); // Or the next child would inherit it.
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunRelay(uint16_t collectorPort) {
    const UniqueFd in = ServerSocket(SOCK_DGRAM, "127.0.0.1", kFlowFeedPort);
    const UniqueFd out = ClientSocket(SOCK_DGRAM, "127.0.0.1", collectorPort);
    UdpSockets::EnlargeReceiveBuffer(in.Get(), 8 << 20);
    std::fputs("relaying\n", stderr);
    std::array<uint8_t, 1500> datagram{};
    const std::array<uint8_t, kRelayMessageSize> message{};
    for (uint64_t received = 1;; ++received) {
        recv(in.Get(), datagram.data(), datagram.size(), 0);
        if (received % FlowCounter::kFlowsPerZeroMessage == 0) {
            send(out.Get(), message.data(), message.size(), 0);
        }
    }
}
