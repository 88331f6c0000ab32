#pragma once

#include <optional>
#include <string>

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

// The same rules on the texts of the addresses, as the flow's family writes them. An IPv4 flow is judged by its
// address bytes instead, which give the same answers.
std::optional<DROP_REASON> FindDropReasonOfTexts(const std::string& destination, const std::string& source,
                                                 uint32_t family);

const char* DropReasonText(DROP_REASON reason);
