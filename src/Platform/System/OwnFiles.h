#pragma once

#include <sys/stat.h>

#include <string>

#include "Platform/System/UniqueFd.h"

// The daemon runs as root and keeps files in folders that another user may be able to write to, where that user may
// have put a link, a pipe or a file of their own in the place of one of ours. These tell such a thing from a file of
// ours. Any thread.

// Why the file cannot be taken for one of ours: its path, its owner and what is wrong with it. Empty for a regular file
// that belongs to root or to our own user, that nobody else can write unless `othersMayWrite`, and that has a single
// name if it is `forWriting`: through another name, someone else may be reading what we write.
std::string ObjectionTo(const std::string& path, const struct stat& status, bool othersMayWrite = true,
                        bool forWriting = false);

// Opens `path` without waiting for a pipe or a device, and keeps it only if nothing can be objected to what was
// opened. A link is objected to with O_NOFOLLOW in `flags`, and otherwise when another user made it. An empty result
// with an empty `objection` is a failure of open, and errno tells which.
UniqueFd OpenOwnFile(const std::string& path, int flags, std::string& objection, mode_t mode = 0);

// Frees the name of something that is not ours: removes it, or, where it cannot be removed, as a folder with contents,
// gives it a new name beside it, which `told` gives. False when neither could be done; `told` then says why.
bool ClearName(const std::string& path, const struct stat& status, std::string& told);
