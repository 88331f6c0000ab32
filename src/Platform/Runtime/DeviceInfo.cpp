#include "Platform/Runtime/DeviceInfo.h"

#include <sys/utsname.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Utils.h"

namespace {

// Cannot fail with a valid pointer.
utsname systemNames() {
    utsname names{};
    uname(&names);
    return names;
}

// The first line, without blanks at its end, of the first of the files that has one.
std::string firstLine(std::initializer_list<const char*> paths, const char* fallback) {
    for (const char* path : paths) {
        std::string line;
        std::getline(std::ifstream(path), line);
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty()) {
            return line;
        }
    }
    return fallback;
}

// The machine id is to be kept off the network, so it serves only as the key. Changing the label would give every
// endpoint a new identity.
std::string deriveUdid() {
    constexpr std::string_view kLabel = "lvpyxagent UDID";
    constexpr size_t kMachineIdSize = 16;
    constexpr size_t kUdidSize = 20;
    const std::string key =
        LVRuntime::Utils::EncodeHexToByte(firstLine({"/etc/machine-id", "/var/lib/dbus/machine-id"}, ""));
    std::array<uint8_t, EVP_MAX_MD_SIZE> hash{};
    if (key.size() != kMachineIdSize || HMAC(EVP_sha256(), key.data(), kMachineIdSize, AsBytes(kLabel).data(),
                                             kLabel.size(), hash.data(), nullptr) == nullptr) {
        return {};
    }
    return LVRuntime::Utils::EncodeToHex(AsText(hash).substr(0, kUdidSize));
}

// Lines of KEY=value, where the value may be quoted as in the shell.
std::map<std::string, std::string> readOsRelease() {
    std::ifstream file("/etc/os-release");
    if (!file) {
        file.open("/usr/lib/os-release");
    }
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        std::getline(fields, key, '=');
        if (fields >> std::quoted(value, fields.peek() == '\'' ? '\'' : '"') && !value.empty()) {
            values[key] = value;
        }
    }
    return values;
}

} // namespace

LV_STATUSCODE CDeviceInfo::GetUDID(std::string& udid) {
    static const std::string derived = deriveUdid();
    if (derived.empty()) {
        return LV_FAILURE;
    }
    udid = derived;
    return LV_SUCCESS;
}

LV_STATUSCODE CDeviceInfo::GetHostName(std::string& name) {
    const utsname names = systemNames();
    if (names.nodename[0] == '\0') {
        return LV_FAILURE;
    }
    name = names.nodename;
    return LV_SUCCESS;
}

LV_STATUSCODE CDeviceInfo::GetManufacturerName(std::string& name) {
    name = firstLine({"/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/board_vendor"}, "Unknown");
    return LV_SUCCESS;
}

LV_STATUSCODE CDeviceInfo::GetSystemType(std::string& type) {
    type = firstLine({"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name"}, systemNames().machine);
    return LV_SUCCESS;
}

OS_VERSION_INFO GetOsVersion() {
    const utsname names = systemNames();
    std::map<std::string, std::string> release = readOsRelease();
    release.try_emplace("NAME", names.sysname);
    release.try_emplace("VERSION_ID", names.release);
    release.try_emplace("VERSION", release["VERSION_ID"]);

    OS_VERSION_INFO info;
    std::sscanf(names.release, "%u.%u", &info.major, &info.minor);
    info.name = release["NAME"];
    info.version = release["VERSION"];
    info.edition = std::string(names.sysname) + " " + names.release;
    return info;
}
