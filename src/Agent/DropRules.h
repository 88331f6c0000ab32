#pragma once

#include <optional>

#include "kdf/api/layer4/Datagrams.h"

// The rules here give the first four; the numbers of the others are taken all the same.
enum DROP_REASON : int32_t {
    DROP_BROADCAST,
    DROP_MULTICAST,
    DROP_LINK_LOCAL,
    DROP_LOOPBACK,
    DROP_DESTINATION_PORT_0,
    DROP_NON_KNOX,
    DROP_INVALID_PROTOCOL,
    DROP_UNKNOWN,
};

// Why a flow is not worth reporting, judged by its addresses and the profile; nothing for one to keep. Any thread.
std::optional<DROP_REASON> FindDropReason(const APP_FLOW& datagram);

const char* DropReasonText(DROP_REASON reason);
