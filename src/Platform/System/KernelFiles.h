#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>

#include "Platform/System/FileIdentity.h"

// Names a file as the kernel's own structures do: by its inode and the device of its file system as the mount table
// gives it. stat(2) may give another device, as btrfs does for each subvolume. Any thread.
namespace KernelFiles {

using Identity = std::pair<dev_t, ino_t>;

// Of a link in /proc, such as /proc/PID/exe, which leads to the file without asking its file system about the way:
// the attributes are those that the kernel holds, so that a file system that does not answer cannot hold up the
// caller. Symbolic links are followed. Nothing when there is no such file.
std::optional<Identity> Identify(const char* path);

struct Found {
    Identity kernel;
    std::optional<FileIdentity> file; // Nothing for what is no regular file.
};

// Of any path, as far as the kernel knows it without asking a file system: nothing also when a name on the way is
// not in the kernel's cache, or must be asked about again, as those of a FUSE file system may always be.
std::optional<Found> Look(const char* path);

} // namespace KernelFiles
