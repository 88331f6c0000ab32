/*
 * Runs arbitrary bytes through the code that reads stored rows. The input passes the migration
 * steps twice, as it is and inside a valid frame, and is replayed after each step that succeeds.
 * The same bytes then go through both cache plugins, backward as a damaged row and forward and
 * back as a sound one, which must return unchanged.
 */
#include "Caching/PluginMgr/CompressionPlugin.h"
#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Caching/RecordTransformers.h"
#include "Common/InterfaceInfo.h"
#include "Fuzzer.h"

namespace {

bool replay(ByteView record) {
    if (AsText(record).starts_with(InterfaceInfo::kMagic)) {
        return InterfaceInfo().Deserialize(record) == LV_SUCCESS;
    }
    const auto flow = std::make_shared<PYXFlowObject>();
    if (flow->Deserialize(record) != LV_SUCCESS) {
        return false;
    }
    EncodeAsIpfix(flow);
    return true;
}

// A framed record that could be read before a step of the migration can be read after it.
void migrate(Bytes record) {
    bool readable = replay(record);
    for (const RecordTransformer step : {transformLegacyRecord, transformFlowRecordV1ToV2, transformFlowRecordV2ToV3}) {
        Bytes newer(record.size() + kMaxRecordGrowth);
        if (size_t size = 0; step(record, newer, size) == LV_SUCCESS) {
            record.assign(newer.begin(), newer.begin() + size);
            const bool wasReadable = std::exchange(readable, replay(record));
            // A record that was unreadable before the step may stay so, and the legacy step is
            // exempt altogether.
            Require(readable || !wasReadable || step == transformLegacyRecord);
        }
    }
}

// The first byte chooses the kind and the version; chance alone would seldom get the length right.
Bytes framed(ByteView input) {
    uint8_t kind = 0;
    const ByteView fields = ByteReader(input).Read(kind).Rest();
    Bytes record(fields.size() + 11);
    ByteWriter out(record);
    // Kind 0 makes an interface record and 1 to 3 a flow record of that version: byte 6 gives
    // version 2.
    out.WriteBytes(AsBytes(kind % 4 == 0 ? InterfaceInfo::kMagic : PYXFlowObject::kMagic)).Write<uint8_t>(kind % 4);
    // The length counts the trailer too: 10 bytes of fields give 12, in a record of 21.
    out.Write<uint32_t>(fields.size() + 2).WriteBytes(fields).WriteBytes(AsBytes("EM"));
    return record;
}

} // namespace

void Fuzz(ByteView input) {
    const Bytes row(input.begin(), input.end());
    migrate(row);
    migrate(framed(input));

    static LV_STATUSCODE status = LV_FAILURE;
    static CObfuscationPlugin cipher(status);
    static CCompressionPlugin compression;
    for (IPYXCachePlugin* plugin : std::initializer_list<IPYXCachePlugin*>{&cipher, &compression}) {
        Bytes damaged = row;
        plugin->ProcessBackward(damaged);
        Bytes sound = row;
        Require(row.empty() || (plugin->ProcessForward(sound) == LV_SUCCESS &&
                                plugin->ProcessBackward(sound) == LV_SUCCESS && sound == row));
    }
}
