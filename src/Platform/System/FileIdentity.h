#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>
#include <tuple>

// Tells one version of one regular file from every other, whatever its name.
struct FileIdentity {
    // Nothing for what is missing or no regular file. Symbolic links are followed.
    static std::optional<FileIdentity> OfPath(const char* path) {
        struct stat status {};
        return stat(path, &status) == 0 ? from(status) : std::nullopt;
    }

    static std::optional<FileIdentity> OfDescriptor(int fd) {
        struct stat status {};
        return fstat(fd, &status) == 0 ? from(status) : std::nullopt;
    }

    // From what statx(2) found with STATX_BASIC_STATS.
    static std::optional<FileIdentity> OfStatx(const struct statx& status) {
        if (!S_ISREG(status.stx_mode)) {
            return std::nullopt;
        }
        const auto time = [](const statx_timestamp& stamp) {
            return static_cast<uint64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        };
        return FileIdentity{status.stx_ino, makedev(status.stx_dev_major, status.stx_dev_minor),
                            static_cast<off_t>(status.stx_size), time(status.stx_mtime), time(status.stx_ctime)};
    }

    bool operator==(const FileIdentity&) const = default;
    bool operator<(const FileIdentity& other) const {
        return std::tie(inode, device, size, modified, changed) <
               std::tie(other.inode, other.device, other.size, other.modified, other.changed);
    }

    ino_t inode;
    dev_t device;
    off_t size;
    uint64_t modified; // Nanoseconds since 1970.
    uint64_t changed;

private:
    // Unsigned, because a file's owner can set any time stamp, also one that overflows.
    static uint64_t nanoseconds(const timespec& time) {
        return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }

    static std::optional<FileIdentity> from(const struct stat& status) {
        if (!S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        return FileIdentity{status.st_ino, status.st_dev, status.st_size, nanoseconds(status.st_mtim),
                            nanoseconds(status.st_ctim)};
    }
};
