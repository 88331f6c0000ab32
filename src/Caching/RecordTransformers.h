#pragma once

#include <span>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"

// Rewrites one stored record, decrypted and decompressed, in the next newer form. `size` receives the bytes written,
// or with LV_NO_ROOM the room needed. LV_INVALID_ARGUMENT for a record of a foreign kind or one that ends too early.
using RecordTransformer = LV_STATUSCODE (*)(ByteView input, std::span<uint8_t> output, size_t& size);

// No transformer adds more bytes than this.
inline constexpr size_t kMaxRecordGrowth = 56;

// Knows "PYXO" records only, and gives LV_INVALID_ARGUMENT for too little room as well.
LV_STATUSCODE transformLegacyRecord(ByteView input, std::span<uint8_t> output, size_t& size);

// These copy legacy records, interface records and flow records of another version unchanged.
LV_STATUSCODE transformFlowRecordV1ToV2(ByteView input, std::span<uint8_t> output, size_t& size);
LV_STATUSCODE transformFlowRecordV2ToV3(ByteView input, std::span<uint8_t> output, size_t& size);
