#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Platform/Runtime/ByteStream.h"

// Questions to the kernel over netlink. Any thread.
namespace Netlink {

template <typename T>
ByteView BytesOf(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// The structure or number at the start of `bytes`; zeros when they are too few.
template <typename T>
T As(ByteView bytes) {
    T value{};
    if (bytes.size() >= sizeof value) {
        std::memcpy(&value, bytes.data(), sizeof value);
    }
    return value;
}

// The attributes that follow a fixed header. It refers to `bytes`.
class Attributes {
public:
    explicit Attributes(ByteView bytes, size_t headerSize = 0);

    // Both are empty for an attribute that is missing.
    ByteView Get(uint16_t type) const;
    std::string_view Text(uint16_t type) const;

private:
    std::map<uint16_t, ByteView> m_values;
};

// The body of each message in the answer to a dump request; or nothing, with errno set.
std::optional<std::vector<Bytes>> Dump(int protocol, uint16_t type, ByteView header);

} // namespace Netlink
