#pragma once

#include <cstdint>
#include <string>
#include <system_error>

// The process's limit of open files, and the text of a failed call that names that limit when it ran out. Any thread.
namespace OpenFiles {

// What the daemon needs for its databases, sockets, files and flow collector; the watches of processes take only what
// is left above it.
inline constexpr uint64_t kNeeded = 256;

// Raises the soft limit to the hard one, as far as the kernel lets this process, and returns the soft limit then in
// force.
uint64_t RaiseLimit();

// The error's text, and for a lack of descriptors the limit that was reached.
std::string ErrorText(int error);
std::string ErrorText(const std::system_error& error);

} // namespace OpenFiles
