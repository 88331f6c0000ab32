#pragma once

#include <functional>

#include "support/Feed.h"
#include "support/FlowCounter.h"

// Sends `count` flow datagrams, evenly spaced, for the processes that `pidOfFlow` names. Returns the rate achieved.
double SendFlows(const Feed& feed, uint64_t count, uint32_t perSecond,
                 const std::function<uint32_t(uint64_t)>& pidOfFlow);

// The least that any agent must do: receive each datagram and send one message for every four. Never returns.
[[noreturn]] void RunRelay(uint16_t collectorPort);
