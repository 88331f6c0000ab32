#include "Platform/System/KernelFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

namespace {

// The devices of the mounts, by their ids. Read again when a mount is new, so it holds one entry for each mount that
// there is or was.
class MountDevices {
public:
    std::optional<dev_t> Find(uint64_t mount) {
        const std::lock_guard lock(m_mutex);
        if (!m_devices.contains(mount)) {
            readTable();
        }
        const auto found = m_devices.find(mount);
        return found != m_devices.end() ? std::optional(found->second) : std::nullopt;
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
    std::unordered_map<uint64_t, dev_t> m_devices;
};

} // namespace

std::optional<KernelFiles::Identity> KernelFiles::Identify(const char* path) {
    static MountDevices mounts;
    struct statx status {};
    if (statx(AT_FDCWD, path, 0, STATX_INO | STATX_MNT_ID, &status) != 0) {
        return std::nullopt;
    }
    std::optional<dev_t> device;
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        device = mounts.Find(status.stx_mnt_id);
    }
    return Identity(device.value_or(makedev(status.stx_dev_major, status.stx_dev_minor)), status.stx_ino);
}
