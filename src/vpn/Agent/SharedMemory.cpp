#include "vpn/Agent/SharedMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/UniqueFd.h"

namespace ipc = boost::interprocess;

namespace {

constexpr const char* kFolder = "/dev/shm";
constexpr const char* kSegmentName = "/tmp";
constexpr int kPermissions = 0644;
constexpr uint32_t kMaxSize = 262144;
constexpr uint32_t kPageSize = 4096;

bool writeAll(int fd, ByteView bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno != EINTR) {
            return false;
        }
        done += static_cast<size_t>(std::max<ssize_t>(wrote, 0));
    }
    return true;
}

ipc::mode_t accessMode(bool writable) {
    return writable ? ipc::read_write : ipc::read_only;
}

} // namespace

CSharedMemory::CSharedMemory(MODULE_ID module, uint32_t size, bool& ok, ByteView initialContents)
    : m_module(module), m_size(size) {
    ok = false;
    if (size > kMaxSize) {
        LOG_ERROR("Unable to allocate %u bytes of memory. Maximum limit allowed - %u bytes", size, kMaxSize);
    } else if (!initSharedMemory(initialContents)) {
        LOG_ERROR("Unable to initialize shared memory");
    } else {
        m_lock = std::make_unique<CInterProcessSync>(module, PRIMITIVE_LOCK, ok);
    }
}

CSharedMemory::~CSharedMemory() = default;

bool CSharedMemory::initSharedMemory(ByteView initialContents) {
    if (!createSegment((m_size + kPageSize - 1) / kPageSize * kPageSize, initialContents)) {
        LOG_ERROR("Unable to create the shared memory");
        detachSharedMemory();
        return false;
    }
    return true;
}

// The other party may open the segment the moment its name appears. So it is made whole without a name, its size
// and first contents in place, and then given the name in one step, which fails if a segment has it already.
bool CSharedMemory::createSegment(uint32_t size, ByteView initialContents) {
    const UniqueFd made(::open(kFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, kPermissions));
    if (!made || fchmod(made.Get(), kPermissions) != 0) {
        LOG_INFO("Unable to create shared memory segment with the size %d - %s", size, strerror(errno));
        return false;
    }
    // Touching a page for which the file system has no room would end the process.
    if (const int error = posix_fallocate(made.Get(), 0, size); error != 0) {
        LOG_INFO("Unable to create shared memory segment with the size %d - %s", size, strerror(error));
        return false;
    }
    if (!writeAll(made.Get(), initialContents.first(std::min<size_t>(initialContents.size(), m_size)))) {
        LOG_INFO("Unable to create shared memory segment with the size %d - %s", size, strerror(errno));
        return false;
    }
    const std::string unnamed = "/proc/self/fd/" + std::to_string(made.Get());
    const std::string path = std::string(kFolder) + kSegmentName;
    if (linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) {
            LOG_INFO("Shared memory create failed - File exists");
            return takeOver(size, initialContents);
        }
        LOG_INFO("Unable to create shared memory segment with the size %d - %s", size, strerror(errno));
        return false;
    }
    struct stat ours {};
    m_identity = FindSharedSegment(kSegmentName);
    if (fstat(made.Get(), &ours) != 0 || !m_identity || m_identity->inode != ours.st_ino || !open()) {
        // Replaced the moment it was named: what stands there now is looked at as any other.
        return takeOver(size, initialContents);
    }
    return attach(isPublisher());
}

bool CSharedMemory::takeOver(uint32_t size, ByteView initialContents) {
    LOG_INFO("Open the existing shared memory");
    // Looked at before, since opening a planted pipe would block; and after, since it may have been swapped meanwhile.
    if (!isTrustworthy()) {
        return false;
    }
    if (!open()) {
        LOG_ERROR("Unable to open the previously created shared memory");
        return recreate(size, initialContents);
    }
    if (FindSharedSegment(kSegmentName) != m_identity) {
        return createSegment(size, initialContents);
    }
    const auto found = static_cast<uint32_t>(attach(isPublisher()) ? m_region->get_size() : 0);
    if (found != size) {
        LOG_INFO("Shared memory segment with same name with size %d already exists and current expected size %d", found,
                 size);
        LOG_INFO("Resize the current shared memory segment to %d", size);
        if (!resize(size)) {
            LOG_INFO("Unable to resize the shared memory");
            return recreate(size, initialContents);
        }
    }
    return true;
}

bool CSharedMemory::recreate(uint32_t size, ByteView initialContents) {
    if (!RemoveSharedMemory()) {
        LOG_ERROR("Unable to remove the shared memory");
    } else if (createSegment(size, initialContents)) {
        return true;
    }
    LOG_INFO("Recreated shared memory failed");
    return false;
}

bool CSharedMemory::isTrustworthy() {
    m_identity = FindSharedSegment(kSegmentName);
    if (!m_identity || !m_identity->objection.empty()) {
        LOG_ERROR("The shared memory is refused, since %s",
                  m_identity ? m_identity->objection.c_str() : "its owner cannot be checked");
        return false;
    }
    return true;
}

bool CSharedMemory::open() {
    try {
        m_object = std::make_unique<ipc::shared_memory_object>(ipc::open_only, kSegmentName, accessMode(isPublisher()));
    } catch (const ipc::interprocess_exception& error) {
        LOG_ERROR("Unable to open the shared memory segment for read/write - %s", error.what());
        return false;
    }
    return true;
}

bool CSharedMemory::resize(uint32_t size) {
    detachSharedMemory();
    try {
        m_object->truncate(size);
        // Touching a page for which the file system has no room would end the process.
        if (const int error = posix_fallocate(m_object->get_mapping_handle().handle, 0, size); error != 0) {
            throw std::system_error(error, std::generic_category());
        }
    } catch (const std::exception& error) {
        LOG_INFO("Unable resize the current shared memory segment to %d - %s", size, error.what());
        return false;
    }
    return attach(isPublisher());
}

bool CSharedMemory::attach(bool writable) {
    detachSharedMemory();
    try {
        m_region = std::make_unique<ipc::mapped_region>(*m_object, accessMode(writable));
    } catch (const ipc::interprocess_exception& error) {
        LOG_ERROR("Unable to attach Shared memory - %s", error.what());
        return false;
    }
    return true;
}

bool CSharedMemory::detachSharedMemory() {
    m_region.reset();
    return true;
}

bool CSharedMemory::IsReplaced() const {
    const std::optional<SharedObject> current = FindSharedSegment(kSegmentName);
    return current && (current != m_identity || (m_lock && m_lock->IsReplaced()));
}

std::vector<std::optional<SharedObject>> CSharedMemory::Look(MODULE_ID module) {
    std::vector<std::optional<SharedObject>> look = CInterProcessSync::Look(module, PRIMITIVE_LOCK);
    look.insert(look.begin(), FindSharedSegment(kSegmentName));
    return look;
}

bool CSharedMemory::ReadSharedMemory(uint32_t& length, std::span<uint8_t> buffer) {
    length = m_size;
    if (!m_lock) {
        LOG_ERROR("Lock to read the shared memory not initialized");
        return false;
    }
    if (!m_lock->Lock()) {
        LOG_ERROR("Unable to read the shared memory as the lock was not available");
        return false;
    }
    const bool possible = m_region && buffer.size() >= m_size;
    if (possible) {
        std::copy_n(static_cast<const uint8_t*>(m_region->get_address()), m_size, buffer.begin());
    } else {
        LOG_ERROR("Unable to read the shared memory, memory corrupted or not initialized");
    }
    m_lock->Unlock();
    return possible;
}

bool CSharedMemory::WriteToSharedMemory(ByteView data, uint32_t& length) {
    length = m_size;
    if (!isPublisher()) {
        LOG_ERROR("Only the publisher can write to shared memory");
        return false;
    }
    if (!m_lock) {
        LOG_ERROR("Lock to write into shared memory not initialized");
        return false;
    }
    if (!m_lock->Lock()) {
        LOG_ERROR("Unable to write to shared memory as the lock was not available");
        return false;
    }
    const bool possible = m_region && data.size() == m_size;
    if (possible) {
        std::copy(data.begin(), data.end(), static_cast<uint8_t*>(m_region->get_address()));
    } else {
        LOG_ERROR("Unable to write in the shared memory, memory corrupted or not initialized");
    }
    m_lock->Unlock();
    return possible;
}

bool CSharedMemory::RemoveSharedMemory() {
    if (!isPublisher()) {
        LOG_ERROR("Only the publisher can remove the shared memory");
        return false;
    }
    detachSharedMemory();
    if (!ipc::shared_memory_object::remove(kSegmentName)) {
        LOG_ERROR("Unable to remove the shared memory");
        return false;
    }
    m_object.reset();
    LOG_INFO("Successfully removed existing shared memory segment");
    if (m_lock) {
        m_lock->Unlink();
    }
    return true;
}
