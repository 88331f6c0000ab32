#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/PYXObject.h"
#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"

class CDataCollectionPolicy;

enum INTERFACE_TYPE : uint8_t {
    INTERFACE_TYPE_NONE = 0,
    INTERFACE_TYPE_ETHERNET = 1,
    INTERFACE_TYPE_WIFI = 2,
    INTERFACE_TYPE_TUNNEL = 8,
    INTERFACE_TYPE_OTHER = 15,
};

// One network interface with one of its addresses. The inventory keeps the originals; copies go to the collector and
// into the cache.
class InterfaceInfo final : public PYXObject {
public:
    static constexpr std::string_view kMagic = "PYXI";
    static constexpr std::string_view kSsidPrefix = "SSID=";
    static constexpr std::string_view kStatePrefix = "State=";

    OBJECT_TYPE GetObjectType() const override { return OBJECT_TYPE_INTERFACE; }
    std::string ToString() const override;

    uint32_t GetSerializedSize() const;

    // `size` becomes the number of bytes written, or with LV_BUFFER_TOO_SMALL the number needed.
    LV_STATUSCODE Serialize(std::span<uint8_t> buffer, uint32_t& size) const;

    // The caller has matched the magic. The buffer may go on after the record.
    LV_STATUSCODE Deserialize(ByteView buffer);

    void ApplyDataCollectionPolicy(const CDataCollectionPolicy& policy);

    uint32_t uid = 0;
    uint32_t index = 0;
    uint8_t type = INTERFACE_TYPE_NONE;
    std::string name;
    std::string mac;
    std::vector<std::string> details;

    // The inventory's own: neither stored nor exported.
    std::string ipv4 = "-";
    std::vector<std::string> ipv6List;
    std::string broadcast = "255.255.255.255";
    bool present = false;
    uint8_t missedScans = 0;
    uint16_t orderId = 0;
};
