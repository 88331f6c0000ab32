#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the kernel says about a process at this moment. Each call gives nothing once the process is gone, which may
// happen between any two of them. Any thread.
namespace ProcessTable {

struct Entry {
    uint32_t parentPid = 0;
    uid_t effectiveUser = 0;
};

std::optional<Entry> FindEntry(uint32_t pid);

// The path that the program was started from, even if that file has since been removed or replaced.
std::optional<std::string> ExecutablePath(uint32_t pid);

// The program's name and its arguments, each followed by a NUL, unless the process has written over them.
std::optional<std::string> CommandLine(uint32_t pid);

// The paths of its descriptors, apart from sockets, pipes and the like.
std::optional<std::vector<std::string>> OpenFiles(uint32_t pid);

} // namespace ProcessTable
