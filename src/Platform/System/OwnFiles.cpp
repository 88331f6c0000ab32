#include "Platform/System/OwnFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The new name cannot be foreseen, so nobody can have put something there first.
bool ClearName(const std::string& path, const struct stat& status, std::string& told) {
    if ((S_ISDIR(status.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) == 0) {
        told = "It is removed.";
        return true;
    }
    if (errno == ENOENT) {
        told = "It is gone.";
        return true;
    }
    const std::string removal = std::strerror(errno);
    int error = EEXIST;
    for (int attempt = 0; attempt < 3 && error == EEXIST; ++attempt) {
        uint32_t number = 0;
        if (getrandom(&number, sizeof number, 0) != sizeof number) {
            error = errno;
            break;
        }
        std::array<char, 24> suffix{};
        std::snprintf(suffix.data(), suffix.size(), ".refused-%08x", number);
        const std::string aside = path + suffix.data();
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            told = "It cannot be removed (";
            told.append(removal).append("), so it is moved to ").append(aside).append(".");
            return true;
        }
        error = errno;
    }
    told = "It can be neither removed (";
    told.append(removal).append(") nor moved aside (").append(std::strerror(error)).append(").");
    return false;
}
