#include "Caching/PluginMgr/CompressionPlugin.h"

#include <openssl/crypto.h>

namespace {

// Enough for nearly every record.
constexpr size_t kUsualRoom = 6144;

// The record is in the clear here, so the block that a larger one replaces is wiped before it is given back.
void grow(Bytes& record, size_t size) {
    if (size <= record.capacity()) {
        record.resize(size);
        return;
    }
    Bytes larger(size);
    std::copy(record.begin(), record.end(), larger.begin());
    OPENSSL_cleanse(record.data(), record.size());
    record.swap(larger);
}

// `size` asks for room and receives what the operation reports. A failure leaves `record` as it was. What lies beyond
// the result (the rest of the input, in place) is wiped.
LV_STATUSCODE runInPlace(CLZS& compressor, decltype(&CLZS::Compress) operation, Bytes& record, uint32_t& size) {
    const size_t length = record.size();
    grow(record, std::max({length, kUsualRoom, size_t{size}}));
    const LV_STATUSCODE status = (compressor.*operation)(ByteView(record).first(length), record, size);
    const size_t result = status == LV_SUCCESS ? size : length;
    OPENSSL_cleanse(record.data() + result, record.size() - result);
    record.resize(result);
    return status;
}

} // namespace

LV_STATUSCODE CCompressionPlugin::ProcessForward(Bytes& record) {
    uint32_t size = 0;
    const LV_STATUSCODE status = runInPlace(m_compressor, &CLZS::Compress, record, size);
    return status == LV_BUFFER_TOO_SMALL ? LV_SUCCESS : status;
}

LV_STATUSCODE CCompressionPlugin::ProcessBackward(Bytes& record) {
    uint32_t size = 0;
    if (runInPlace(m_compressor, &CLZS::Decompress, record, size) == LV_BUFFER_TOO_SMALL) {
        runInPlace(m_compressor, &CLZS::Decompress, record, size);
    }
    return LV_SUCCESS;
}
