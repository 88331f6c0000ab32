#pragma once

#include <vector>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"

// One stage on a record's way into the database (forward) and back. Both replace `record` by their result.
class IPYXCachePlugin {
public:
    virtual ~IPYXCachePlugin() = default;

    virtual LV_STATUSCODE ProcessForward(Bytes& record) = 0;
    virtual LV_STATUSCODE ProcessBackward(Bytes& record) = 0;
};

// Runs plugins forward in the order in which they were added, and backward in reverse. It does not own them. One thread
// at a time, and so for every plugin.
class CPluginMgr {
public:
    LV_STATUSCODE AddPlugin(IPYXCachePlugin* plugin);

    LV_STATUSCODE ProcessForward(Bytes& record);
    LV_STATUSCODE ProcessBackward(Bytes& record);

private:
    std::vector<IPYXCachePlugin*> m_plugins;
};
