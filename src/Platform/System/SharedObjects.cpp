#include "Platform/System/SharedObjects.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* objectionTo(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        return "belongs to another user";
    }
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? "can be written by other users" : nullptr;
}

std::optional<SharedObject> find(const std::string& file) {
    const std::string path = "/dev/shm/" + file;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    SharedObject object{status.st_ino, {}};
    if (const char* objection = objectionTo(status)) {
        object.objection = path + " (owner " + std::to_string(status.st_uid) + ") " + objection;
    }
    return object;
}

} // namespace

std::optional<SharedObject> FindSharedSegment(const std::string& name) {
    return find(name.substr(name.starts_with('/') ? 1 : 0));
}

std::optional<SharedObject> FindSharedSemaphore(const std::string& name) {
    return find("sem." + name);
}
