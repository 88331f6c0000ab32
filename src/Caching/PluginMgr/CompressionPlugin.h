#pragma once

#include "Caching/PluginMgr/ObfuscationManager.h"
#include "Platform/Runtime/LZS.h"

// A large record that does not shrink is stored as it is, without a mark, so what does not decompress passes unchanged.
class CCompressionPlugin final : public IPYXCachePlugin {
public:
    LV_STATUSCODE ProcessForward(Bytes& record) override;
    LV_STATUSCODE ProcessBackward(Bytes& record) override;

private:
    CLZS m_compressor;
};
