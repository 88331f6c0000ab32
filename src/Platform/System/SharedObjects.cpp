#include "Platform/System/SharedObjects.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "Platform/System/OwnFiles.h"

namespace {

// Any user may mount a file system of theirs at one of these names, whose server need never answer, and which may say
// anything of the file. So the kernel alone is asked, with the attributes that it holds, and what does not lie on the
// folder's own file system is refused.
std::optional<SharedObject> find(const std::string& file) {
    constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC;
    const std::string path = "/dev/shm/" + file;
    struct statx found {};
    struct statx folder {};
    if (statx(AT_FDCWD, path.c_str(), kFlags, STATX_BASIC_STATS, &found) != 0) {
        return std::nullopt;
    }
    if (statx(AT_FDCWD, "/dev/shm", kFlags, STATX_BASIC_STATS, &folder) != 0 ||
        found.stx_dev_major != folder.stx_dev_major || found.stx_dev_minor != folder.stx_dev_minor) {
        return SharedObject{found.stx_ino,
                            path + " (owner " + std::to_string(found.stx_uid) + ") is a file system mounted there"};
    }
    struct stat status {};
    status.st_mode = found.stx_mode;
    status.st_uid = found.stx_uid;
    status.st_nlink = found.stx_nlink;
    return SharedObject{found.stx_ino, ObjectionTo(path, status, false)};
}

} // namespace

std::optional<SharedObject> FindSharedSegment(const std::string& name) {
    return find(name.substr(name.starts_with('/') ? 1 : 0));
}

std::optional<SharedObject> FindSharedSemaphore(const std::string& name) {
    return find("sem." + name);
}
