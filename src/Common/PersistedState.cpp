#include "Common/PersistedState.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/System/OwnFiles.h"

namespace {

constexpr mode_t kOwnerOnlyMode = 0600;

// A rename is on disk only once its directory is.
bool syncDirectory(const std::string& path) {
    const UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory && fsync(directory.Get()) == 0;
}

// The new file is written under a name of its own and renamed into place, which takes the place of whatever stands at
// either name but a folder. Another user may have put one there.
void clearFolder(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    std::string told;
    ClearName(path, status, told);
    LOG_ERROR("The file is refused, since %s. %s", ObjectionTo(path, status).c_str(), told.c_str());
}

} // namespace

CPersistedState::CPersistedState(std::string directory, const std::string& fileName, bool ownerOnly)
    : m_directory(std::move(directory)),
      m_path(m_directory + "/" + fileName),
      m_pendingPath(m_path + ".tmp"),
      m_ownerOnly(ownerOnly) {}

// The value may be a key.
CPersistedState::~CPersistedState() {
    if (!m_cached.empty()) {
        explicit_bzero(m_cached.data(), m_cached.size());
    }
}

LV_STATUSCODE CPersistedState::readData(std::span<uint8_t> data) {
    if (m_cached.empty()) {
        return readFromFile(data);
    }
    if (m_cached.size() != data.size()) {
        return LV_FAILURE;
    }
    std::copy(m_cached.begin(), m_cached.end(), data.begin());
    return LV_SUCCESS;
}

LV_STATUSCODE CPersistedState::writeData(ByteView data) {
    const LV_STATUSCODE status = writeToFile(data);
    if (status == LV_SUCCESS) {
        m_cached.assign(data.begin(), data.end());
    }
    return status;
}

LV_STATUSCODE CPersistedState::readFromFile(std::span<uint8_t> data) {
    if (data.data() == nullptr) {
        return LV_INVALID_ARGUMENT;
    }
    UniqueFd file;
    if (const LV_STATUSCODE status = openFile(file, true); status != LV_SUCCESS) {
        LOG_ERROR("CPersistedData::readFromFile()- File open failed: %s", OpenFiles::ErrorText(errno).c_str());
        return status;
    }
    const LV_STATUSCODE status = readDataFromFile(file, data);
    if (status == LV_SUCCESS) {
        m_cached.assign(data.begin(), data.end());
    }
    return status;
}

LV_STATUSCODE CPersistedState::writeToFile(ByteView data) {
    if (data.data() == nullptr) {
        return LV_INVALID_ARGUMENT;
    }
    UniqueFd file;
    LV_STATUSCODE status = LV_FAILURE;
    if (openFile(file, false) == LV_SUCCESS) {
        status = writeDataToFile(file, data);
    } else {
        LOG_ERROR("CPersistedData::writeToFile - Write to data file failed. %s", OpenFiles::ErrorText(errno).c_str());
    }
    if (status != LV_SUCCESS) {
        unlink(m_pendingPath.c_str());
    }
    return status;
}

LV_STATUSCODE CPersistedState::openFile(UniqueFd& file, bool forReading) const {
    if (forReading) {
        // A file that we did not write is not believed: the data directory may have the wrong mode. The next write
        // puts ours in its place.
        std::string objection;
        file = OpenOwnFile(m_path, O_RDONLY | O_NOFOLLOW, objection);
        if (!objection.empty()) {
            LOG_ERROR("The file is refused, since %s", objection.c_str());
        }
    } else if (mkdir(m_directory.c_str(), 0755) == 0 || errno == EEXIST) {
        // What an interrupted write left behind is not reused: someone may have it open.
        clearFolder(m_pendingPath);
        unlink(m_pendingPath.c_str());
        const mode_t mode = m_ownerOnly ? kOwnerOnlyMode : 0644;
        file.Reset(open(m_pendingPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    } else {
        LOG_ERROR("Error creating file for %s failed with %d.", m_directory.c_str(), errno);
        return LV_FAILURE;
    }
    if (!file) {
        return LV_NOT_FOUND;
    }
    // An administrator may have made the file immutable, which leaves even its mode as it is.
    struct stat status {};
    const bool alreadyPrivate = fstat(file.Get(), &status) == 0 && (status.st_mode & 07777) == kOwnerOnlyMode;
    if (m_ownerOnly && !alreadyPrivate && fchmod(file.Get(), kOwnerOnlyMode) != 0) {
        LOG_ERROR("Failed to restrict access to admin only with the following error - %d ( %s )", errno,
                  std::strerror(errno));
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CPersistedState::readDataFromFile(const UniqueFd& file, std::span<uint8_t> data) const {
    struct stat status {};
    if (fstat(file.Get(), &status) != 0 || static_cast<size_t>(status.st_size) != data.size()) {
        LOG_INFO("Data in Persisted File not of expected length.");
        return LV_FAILURE;
    }
    return !data.empty() && read(file.Get(), data.data(), data.size()) == std::ssize(data) ? LV_SUCCESS : LV_FAILURE;
}

LV_STATUSCODE CPersistedState::writeDataToFile(const UniqueFd& file, ByteView data) const {
    errno = data.empty() ? EINVAL : ENOSPC; // Neither an empty write nor a short one gives a reason of its own.
    const bool written =
        !data.empty() && write(file.Get(), data.data(), data.size()) == std::ssize(data) && fsync(file.Get()) == 0;
    if (written) {
        clearFolder(m_path);
    }
    if (!written || rename(m_pendingPath.c_str(), m_path.c_str()) != 0 || !syncDirectory(m_directory)) {
        LOG_ERROR("CPersistedData::writeToFile - FileWrite failed with %d.", errno);
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}
