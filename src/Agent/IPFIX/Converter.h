#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Agent/RecordQueues.h"

using FlowList = std::vector<std::shared_ptr<PYXFlowObject>>;

struct ENDPOINT_IDENTITY {
    std::string udid;
    std::string hostName;
    std::string osName;
    std::string osVersion;
    std::string osEdition;
    std::string manufacturer;
    std::string systemType;
    std::string buildVersion;
};

// Turns records into messages for the collector. After LV_SUCCESS the caller's buffer begins with a message of
// `written` bytes. The exporter owns it and calls it on its own thread only.
class IConverter {
public:
    virtual ~IConverter() = default;

    // Looks the identity up afresh and applies the current policy to it. A failed lookup is logged and no more.
    virtual LV_STATUSCODE getEndpointIdentity(ENDPOINT_IDENTITY& identity);

    // Takes records from `batch` until `count` of one address family wait here, and builds a message from those that
    // wait. It stays within `softLimit` unless its first record alone is larger. The rest go on waiting, so call again
    // while GetWaitingCount() is not 0, even with an empty batch. A record too large for `buffer` is dropped and
    // logged. A `written` of 16 or less means that there is no message.
    virtual LV_STATUSCODE GetAggregatedFlowObjectStream(std::span<uint8_t> buffer, size_t softLimit, FlowQueue& batch,
                                                        uint32_t count, size_t& written) = 0;
    virtual LV_STATUSCODE GetTemplatesStream(std::span<uint8_t> buffer, size_t& written) = 0;
    virtual LV_STATUSCODE GetEndpointIdentityStream(std::span<uint8_t> buffer, size_t& written) = 0;
    virtual LV_STATUSCODE GetInterfaceInfoStream(std::span<uint8_t> buffer, size_t& written,
                                                 const InterfaceInfo& info) = 0;

    // Flow records that have left the batch and are in no message yet.
    virtual size_t GetWaitingCount() const = 0;

    // Gives those records up, oldest first.
    virtual FlowList TakeWaitingRecords() = 0;

    // The records in the latest flow message, for a caller that cannot send it. Valid until the next one is asked for.
    virtual const FlowList& GetLastMessageRecords() const = 0;

    // The records given up since the last call because they fit no message.
    virtual FlowList TakeDroppedRecords() = 0;
};
