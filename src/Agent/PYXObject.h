#pragma once

#include <optional>
#include <string>

#include "Agent/DeliveredRows.h"

enum OBJECT_TYPE { OBJECT_TYPE_FLOW = 1, OBJECT_TYPE_INTERFACE = 2 };

// A record that travels through the queues and the cache. Nobody changes a record once it has been queued, so threads
// share it without a lock.
class PYXObject {
public:
    virtual ~PYXObject() = default;

    virtual OBJECT_TYPE GetObjectType() const = 0;
    virtual std::string ToString() const = 0;

    // Set by the cache engine before it queues a record that it read back, and not changed after.
    std::optional<CacheRow> cacheRow;
};
