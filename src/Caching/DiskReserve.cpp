#include "Caching/DiskReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/UniqueFd.h"

namespace {

// More than the journal of a deletion of a hundred rows needs.
constexpr off_t kReserveBytes = 1 << 20;

} // namespace

void DiskReserve::Keep() {
    if (m_held) {
        return;
    }
    const UniqueFd file(
        open(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR));
    struct stat status {};
    if (!file || fstat(file.Get(), &status) != 0) {
        return;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 1) {
        if (!std::exchange(m_refusalLogged, true)) {
            LOG_ERROR(
                "%s is not the cache's own file, so the cache keeps no room for deleting sent rows on a full disk",
                m_path.c_str());
        }
        return;
    }
    if (posix_fallocate(file.Get(), 0, kReserveBytes) == 0) {
        m_held = true;
    } else {
        // What was allocated of it would be missing from a disk that has run full.
        unlink(m_path.c_str());
    }
}

bool DiskReserve::Release() {
    if (!std::exchange(m_held, false)) {
        return false;
    }
    unlink(m_path.c_str());
    return true;
}
