#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the kernel says about a process at this moment. Each call gives nothing once the process is gone, which may
// happen between any two of them. Any thread.
namespace ProcessTable {

struct Entry {
    uint32_t parentPid = 0;
    uid_t effectiveUser = 0;
};

std::optional<Entry> FindEntry(uint32_t pid);

// When the process began, in clock ticks since boot. It stays the same through exec.
std::optional<uint64_t> StartTime(uint32_t pid);

// The process's own folder in /proc, which the kernel makes afresh for every process that gets the pid, and now and
// then for the same one again. One stat finds it; the start time takes several calls and some ten times as long.
struct Listing {
    dev_t device = 0;
    ino_t inode = 0;
    // Nanoseconds since 1970. It tells listings apart also once the inode numbers have come round again.
    uint64_t made = 0;

    bool operator==(const Listing&) const = default;
};

std::optional<Listing> FindListing(uint32_t pid);

// The path that the program was started from. If that file has since been removed or replaced, the kernel adds
// " (deleted)", as it does to a name that is so already.
std::optional<std::string> ExecutablePath(uint32_t pid);

// The device and inode of the program that the process runs now, as in KernelFiles.
std::optional<std::pair<dev_t, ino_t>> Executable(uint32_t pid);

// The program's name and its arguments, each followed by a NUL, unless the process has written over them.
std::optional<std::string> CommandLine(uint32_t pid);

// The paths of its descriptors, apart from sockets, pipes and the like, marked as ExecutablePath's are.
std::optional<std::vector<std::string>> OpenFiles(uint32_t pid);

} // namespace ProcessTable
