#include "Caching/PluginMgr/CompressionPlugin.h"

namespace {

// Enough for nearly every record.
constexpr size_t kUsualRoom = 6144;

// `size` asks for room and receives what the operation reports. A failure leaves `record` as it was.
LV_STATUSCODE runInPlace(CLZS& compressor, decltype(&CLZS::Compress) operation, Bytes& record, uint32_t& size) {
    const size_t length = record.size();
    record.resize(std::max({length, kUsualRoom, size_t{size}}));
    const LV_STATUSCODE status = (compressor.*operation)(ByteView(record).first(length), record, size);
    record.resize(status == LV_SUCCESS ? size : length);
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
