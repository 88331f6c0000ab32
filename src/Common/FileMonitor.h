#pragma once

#include <memory>
#include <string>

#include "Common/ConditionEvent.h"
#include "Platform/Runtime/Status.h"

// Watches one file from a thread of its own, without reading it. Start and stop belong to the owner's thread;
// destroying a monitor stops it.
class IFileMonitor {
public:
    virtual ~IFileMonitor() = default;

    // Sets `event`, which must outlive the monitoring, once at the start if the file exists, and then whenever it
    // appears, is written, is replaced or goes away.
    virtual LV_STATUSCODE StartMonitor(boost_ext::condition_event& event, const std::string& path) = 0;

    // LV_NOT_INITIALIZED when the monitor is not running.
    virtual LV_STATUSCODE StopMonitor() = 0;
};

std::unique_ptr<IFileMonitor> CreateFileMonitor();
