#pragma once

#include <cstdint>
#include <string>

#include "Platform/Runtime/Status.h"

// What identifies this machine. Any thread. A failure leaves the text untouched.
class CDeviceInfo {
public:
    // 40 lower-case hexadecimal digits from which the machine id cannot be recovered. Worked out on the first call;
    // fails on a machine without an id.
    static LV_STATUSCODE GetUDID(std::string& udid);

    static LV_STATUSCODE GetHostName(std::string& name);

    // "Unknown" when the firmware does not say.
    static LV_STATUSCODE GetManufacturerName(std::string& name);

    // The model; the processor architecture when the firmware does not say.
    static LV_STATUSCODE GetSystemType(std::string& type);
};

struct OS_VERSION_INFO {
    uint32_t major = 0; // Of the kernel: distributions count too differently for their numbers to be compared.
    uint32_t minor = 0;
    std::string name;    // "Debian GNU/Linux"
    std::string version; // "12 (bookworm)"; the kernel's release for a distribution that has no versions.
    std::string edition; // "Linux 6.1.0-18-amd64"
};

OS_VERSION_INFO GetOsVersion();
