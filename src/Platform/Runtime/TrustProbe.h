#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Platform/Runtime/TrustedServer.h"
#include "Platform/System/Waker.h"

// Shakes hands with the server over TLS, at one of its addresses after another and for at most `limit` at each. Gives
// nothing when it has proved to be the server that it should be, and otherwise why not. Waking `stop` ends it early.
// Any thread.
std::optional<std::string> ObjectionToServer(const CTrustedServer& server, std::chrono::milliseconds limit,
                                             const Waker& stop);
