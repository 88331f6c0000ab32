#include "Caching/DiskReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/OwnFiles.h"

namespace {

// More than the journal of a deletion of a hundred rows needs.
constexpr off_t kReserveBytes = 1 << 20;

} // namespace

void DiskReserve::Keep() {
    if (m_held) {
        return;
    }
    std::string objection;
    const UniqueFd file = OpenOwnFile(m_path, O_WRONLY | O_CREAT | O_NOFOLLOW, objection, S_IRUSR | S_IWUSR);
    // A full disk is why the room is kept, and is no news.
    if (!file && objection.empty() && errno != ENOSPC && errno != EDQUOT) {
        objection = m_path + " cannot be opened: " + std::strerror(errno);
    }
    if (!objection.empty() && !std::exchange(m_refusalLogged, true)) {
        LOG_ERROR("The cache keeps no room for deleting sent rows on a full disk: refused, since %s",
                  objection.c_str());
    }
    if (!file) {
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
