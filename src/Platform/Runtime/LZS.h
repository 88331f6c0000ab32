#pragma once

#include <cstdint>
#include <span>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"

// Compresses one record at a time. Input and output may be the same buffer, and a failure leaves the output untouched.
// `size` receives the length of the result, also with LV_BUFFER_TOO_SMALL. One thread at a time.
class CLZS {
public:
    LV_STATUSCODE Compress(ByteView input, std::span<uint8_t> output, uint32_t& size);

    // LV_INVALID_ARGUMENT for anything that Compress did not produce. A size is reported only once it has proved true.
    LV_STATUSCODE Decompress(ByteView input, std::span<uint8_t> output, uint32_t& size);

private:
    LV_STATUSCODE deliver(std::span<uint8_t> output, uint32_t& size) const;

    Bytes m_result;
};
