#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>

// Names a file as the kernel's own structures do: by its inode and the device of its file system as the mount table
// gives it. stat(2) may give another device, as btrfs does for each subvolume. Any thread.
namespace KernelFiles {

using Identity = std::pair<dev_t, ino_t>;

// Symbolic links are followed. Nothing when there is no such file.
std::optional<Identity> Identify(const char* path);

} // namespace KernelFiles
