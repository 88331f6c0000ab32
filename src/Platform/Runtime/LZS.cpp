#include "Platform/Runtime/LZS.h"

#include <lz4.h>

#include "Platform/Runtime/WipedOnExit.h"

namespace {

// The compressed form: the magic, the plain size (u32), a checksum of the plain bytes (u32), then one LZ4 block.
constexpr std::string_view kMagic = "PYXZ";
constexpr size_t kHeaderSize = 12;

// No byte of an LZ4 block stands for more than this many plain ones.
constexpr size_t kMaxRatio = 255;

// FNV-1a. LZ4 itself does not notice a damaged literal.
uint32_t checksum(ByteView bytes) {
    uint32_t hash = 2166136261;
    for (const uint8_t byte : bytes) {
        hash = (hash ^ byte) * 16777619;
    }
    return hash;
}

} // namespace

LV_STATUSCODE CLZS::Compress(ByteView input, std::span<uint8_t> output, uint32_t& size) {
    if (input.empty() || input.size() > LZ4_MAX_INPUT_SIZE) {
        return LV_INVALID_ARGUMENT;
    }
    const WipedOnExit wipe(m_result); // Literals of the record stand in the compressed form as they are.
    const int plainSize = static_cast<int>(input.size());
    const int room = LZ4_compressBound(plainSize); // With this much, compressing cannot fail.
    m_result.resize(kHeaderSize + room);
    ByteWriter(m_result).WriteBytes(AsBytes(kMagic)).Write<uint32_t>(plainSize).Write(checksum(input));
    char* block = reinterpret_cast<char*>(&m_result[kHeaderSize]);
    m_result.resize(kHeaderSize + LZ4_compress_default(AsText(input).data(), block, plainSize, room));
    return deliver(output, size);
}

LV_STATUSCODE CLZS::Decompress(ByteView input, std::span<uint8_t> output, uint32_t& size) {
    ByteReader in(input);
    const std::string_view magic = AsText(in.Take(kMagic.size()));
    uint32_t plainSize = 0;
    uint32_t expected = 0;
    const std::string_view block = AsText(in.Read(plainSize).Read(expected).Rest());
    if (!in.Ok() || magic != kMagic || plainSize == 0 ||
        plainSize > std::min<size_t>(block.size() * kMaxRatio, LZ4_MAX_INPUT_SIZE)) {
        return LV_INVALID_ARGUMENT;
    }
    const WipedOnExit wipe(m_result);
    m_result.resize(plainSize);
    const int produced = LZ4_decompress_safe(block.data(), reinterpret_cast<char*>(m_result.data()),
                                             static_cast<int>(block.size()), static_cast<int>(plainSize));
    if (produced != static_cast<int>(plainSize) || checksum(m_result) != expected) {
        return LV_INVALID_ARGUMENT;
    }
    return deliver(output, size);
}

LV_STATUSCODE CLZS::deliver(std::span<uint8_t> output, uint32_t& size) const {
    size = static_cast<uint32_t>(m_result.size());
    return ByteWriter(output).WriteBytes(m_result).Ok() ? LV_SUCCESS : LV_BUFFER_TOO_SMALL;
}
