#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// What stands behind the name of a shared-memory segment or a semaphore. Every local user can create these names, so
// look before opening one. Any thread.
struct SharedObject {
    bool operator==(const SharedObject&) const = default;

    ino_t inode = 0;
    std::string objection; // Why its contents cannot be believed; empty when only root or our own user can write it.
};

std::optional<SharedObject> FindSharedSegment(const std::string& name);
std::optional<SharedObject> FindSharedSemaphore(const std::string& name);
