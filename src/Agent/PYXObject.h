#pragma once

#include <string>

enum OBJECT_TYPE { OBJECT_TYPE_FLOW = 1, OBJECT_TYPE_INTERFACE = 2 };

// A record that travels through the queues and the cache. Nobody changes a record once it has been queued, so threads
// share it without a lock.
class PYXObject {
public:
    virtual ~PYXObject() = default;

    virtual OBJECT_TYPE GetObjectType() const = 0;
    virtual std::string ToString() const = 0;
};
