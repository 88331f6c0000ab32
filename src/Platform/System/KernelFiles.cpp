#include "Platform/System/KernelFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "Platform/System/UniqueFd.h"

namespace {

// The devices of the mounts, by their ids. The table is read again for a mount that is new, and one of another mount
// namespace is remembered as not found, so that it is read once for each. At most kCapacity mounts; when full, all
// are forgotten.
class MountDevices {
public:
    static constexpr size_t kCapacity = 4096;

    std::optional<dev_t> Find(uint64_t mount) {
        const std::lock_guard lock(m_mutex);
        if (const auto known = m_devices.find(mount); known != m_devices.end()) {
            return known->second;
        }
        if (m_devices.size() >= kCapacity) {
            m_devices.clear();
        }
        readTable();
        return m_devices.try_emplace(mount).first->second;
    }

private:
    // Each line begins "36 35 98:0 ...": the mount's id, its parent's, and the device's major and minor number.
    void readTable() {
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            uint64_t mount = 0;
            uint64_t parent = 0;
            unsigned major = 0;
            unsigned minor = 0;
            char colon = 0;
            if (fields >> mount >> parent >> major >> colon >> minor && colon == ':') {
                m_devices[mount] = makedev(major, minor);
            }
        }
    }

    std::mutex m_mutex;
    std::unordered_map<uint64_t, std::optional<dev_t>> m_devices;
};

KernelFiles::Identity identityOf(const struct statx& status) {
    static MountDevices mounts;
    std::optional<dev_t> device;
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        device = mounts.Find(status.stx_mnt_id);
    }
    return {device.value_or(makedev(status.stx_dev_major, status.stx_dev_minor)), status.stx_ino};
}

} // namespace

std::optional<KernelFiles::Identity> KernelFiles::Identify(const char* path) {
    struct statx status {};
    if (statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &status) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

// The way is walked in the kernel's cache alone, and a descriptor of the path alone asks the file system nothing,
// neither when it is opened nor when it is closed.
std::optional<KernelFiles::Found> KernelFiles::Look(const char* path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const UniqueFd file(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
    struct statx status {};
    if (!file ||
        statx(file.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID, &status) != 0) {
        return std::nullopt;
    }
    return Found{identityOf(status), FileIdentity::OfStatx(status)};
}
