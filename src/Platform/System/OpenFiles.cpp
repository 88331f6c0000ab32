#include "Platform/System/OpenFiles.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

uint64_t softLimit() {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : UINT64_MAX;
}

// ENFILE is the system's table that is full, whatever this process's limit.
std::string limitNote(int error) {
    if (error == EMFILE) {
        return " (the limit of open files is " + std::to_string(softLimit()) + ")";
    }
    uint64_t systemLimit = 0;
    if (error == ENFILE && std::ifstream("/proc/sys/fs/file-max") >> systemLimit) {
        return " (the system's limit of open files is " + std::to_string(systemLimit) + ")";
    }
    return {};
}

} // namespace

namespace OpenFiles {

uint64_t RaiseLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // No process may have more than the kernel's own limit, which an unlimited hard limit exceeds.
        uint64_t most = 0;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && std::ifstream("/proc/sys/fs/nr_open") >> most &&
            most < limit.rlim_max) {
            limit.rlim_cur = most;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    return softLimit();
}

std::string ErrorText(int error) {
    return std::strerror(error) + limitNote(error);
}

std::string ErrorText(const std::system_error& error) {
    return error.what() + limitNote(error.code().value());
}

} // namespace OpenFiles
