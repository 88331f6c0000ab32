#include "Platform/System/SharedObjects.h"

#include <sys/stat.h>

#include "Platform/System/OwnFiles.h"

namespace {

std::optional<SharedObject> find(const std::string& file) {
    const std::string path = "/dev/shm/" + file;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return SharedObject{status.st_ino, ObjectionTo(path, status, false)};
}

} // namespace

std::optional<SharedObject> FindSharedSegment(const std::string& name) {
    return find(name.substr(name.starts_with('/') ? 1 : 0));
}

std::optional<SharedObject> FindSharedSemaphore(const std::string& name) {
    return find("sem." + name);
}
