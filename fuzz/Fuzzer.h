#pragma once

#include <array>
#include <cstdlib>
#include <memory>

#include "Agent/IPFIX/IPFIXConverter.h"
#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/ByteStream.h"

// Each fuzzer defines this.
void Fuzz(ByteView input);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz({data, size});
    return 0;
}

inline void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Takes the input as changes to a sound sample, so that fuzzing starts beyond the checks of the header.
inline Bytes Damage(ByteView sample, ByteView changes) {
    Bytes bytes(sample.begin(), sample.end());
    bytes.resize(std::max(bytes.size(), changes.size()));
    std::transform(changes.begin(), changes.end(), bytes.begin(), bytes.begin(), std::bit_xor());
    return bytes;
}

// Whether the record fitted a message, which must then state its own length.
inline bool EncodeAsIpfix(std::shared_ptr<PYXFlowObject> flow) {
    static CIPFIXConverter converter;
    FlowQueue batch(1);
    batch.Push(std::move(flow));
    std::array<uint8_t, 6400> message{};
    size_t size = 0;
    Require(converter.GetAggregatedFlowObjectStream(message, 1200, batch, 1, size) == LV_SUCCESS);
    Require(converter.GetWaitingCount() == 0 && (size <= 16 || message[2] * 256U + message[3] == size));
    return size > 16;
}
