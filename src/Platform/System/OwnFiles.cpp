#include "Platform/System/OwnFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* reasonAgainst(const struct stat& status, bool othersMayWrite, bool forWriting) {
    if (!S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        return "belongs to another user";
    }
    if (forWriting && status.st_nlink > 1) {
        return "has more than one name";
    }
    return !othersMayWrite && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? "can be written by other users" : nullptr;
}

std::string describe(const std::string& path, const struct stat& status, const char* reason) {
    return reason == nullptr ? "" : path + " (owner " + std::to_string(status.st_uid) + ") " + reason;
}

// A link is followed only where only root could have made it.
std::string objectionToLink(const std::string& path) {
    struct stat status {};
    const bool foreign = lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && status.st_uid != 0 &&
                         status.st_uid != geteuid();
    return describe(path, status, foreign ? "is a link of another user" : nullptr);
}

} // namespace

std::string ObjectionTo(const std::string& path, const struct stat& status, bool othersMayWrite, bool forWriting) {
    return describe(path, status, reasonAgainst(status, othersMayWrite, forWriting));
}

UniqueFd OpenOwnFile(const std::string& path, int flags, std::string& objection, mode_t mode) {
    objection.clear();
    UniqueFd file(open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    struct stat status {};
    if (file) {
        if (fstat(file.Get(), &status) != 0) {
            return UniqueFd();
        }
        objection = ObjectionTo(path, status, true, (flags & O_ACCMODE) != O_RDONLY);
        if (objection.empty() && (flags & O_NOFOLLOW) == 0) {
            objection = objectionToLink(path);
        }
        return objection.empty() ? std::move(file) : UniqueFd();
    }
    // A link, or another user's file in a sticky folder, is refused by open itself; say which.
    const int error = errno;
    if (lstat(path.c_str(), &status) == 0) {
        objection = ObjectionTo(path, status);
    }
    errno = error;
    return UniqueFd();
}
