#include "PhoneHome/BencodeStream.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/FileIdentity.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/System/OwnFiles.h"

namespace {

constexpr off_t kMaxFileSize = 10 * 1024 * 1024;
constexpr mode_t kMode = 0666;

// The feedback module's folder is made by whoever installs that module, so another user may be able to write to it.
// Only an `expected` failure goes unlogged, and errno tells it.
UniqueFd openOwnFile(const std::string& path, int flags, int expected = 0) {
    std::string objection;
    UniqueFd file = OpenOwnFile(path, flags | O_NOFOLLOW, objection, kMode);
    if (!objection.empty()) {
        LOG_ERROR("File open failed: refused, since %s", objection.c_str());
        errno = EPERM;
    } else if (!file && errno != expected) {
        LOG_ERROR("File open failed: %s", OpenFiles::ErrorText(errno).c_str());
    }
    return file;
}

// The lock lasts until the file is closed.
bool tryLock(const UniqueFd& file) {
    return flock(file.Get(), LOCK_EX | LOCK_NB) == 0;
}

bool writeWhole(const UniqueFd& file, const std::string& text) {
    return write(file.Get(), text.data(), text.size()) == std::ssize(text);
}

} // namespace

BENCODE_RESULT CBencodeStream::LoadStream() {
    const UniqueFd file = openOwnFile(m_temporaryMode ? sidePath() : m_path, O_RDONLY | O_CREAT);
    if (!file) {
        return BENCODE_IO_ERROR;
    }
    if (!tryLock(file)) {
        LOG_ERROR("Failed to acquire file lock");
        return BENCODE_LOCKED;
    }
    const std::optional<FileIdentity> identity = FileIdentity::OfDescriptor(file.Get());
    if (!identity) {
        LOG_ERROR("Failed to get file size");
        return BENCODE_IO_ERROR;
    }
    if (identity->size > kMaxFileSize) {
        LOG_ERROR("File size exceeds maximum limit");
        return BENCODE_BAD_CONTENT;
    }
    std::string text(identity->size, '\0');
    if (read(file.Get(), text.data(), text.size()) != std::ssize(text)) {
        LOG_ERROR("File read failed");
        return BENCODE_IO_ERROR;
    }
    text.resize(std::min(text.find('\0'), text.size()));
    SetText(text);
    return BENCODE_OK;
}

BENCODE_RESULT CBencodeStream::FlushStream(bool& wroteSideFile) {
    wroteSideFile = false;
    if (!m_temporaryMode) {
        return replaceFile(m_path);
    }
    // Nobody can have the file open while we write it, since we have just created it.
    const UniqueFd file = openOwnFile(m_path, O_WRONLY | O_CREAT | O_EXCL, EEXIST);
    if (!file && errno == EEXIST) {
        const BENCODE_RESULT result = replaceFile(sidePath());
        wroteSideFile = result == BENCODE_OK;
        return result;
    }
    if (!file) {
        return BENCODE_IO_ERROR;
    }
    if (!tryLock(file)) {
        LOG_ERROR("Failed to acquire file lock");
        return BENCODE_IO_ERROR;
    }
    if (!writeWhole(file, Text())) {
        LOG_ERROR("File write failed");
        return BENCODE_IO_ERROR;
    }
    return BENCODE_OK;
}

// Whatever stands at the path is replaced, never written through, and a reader finds the old text or the new one. A
// file that is there must be ours and not locked: the lock tells that its reader is at work.
BENCODE_RESULT CBencodeStream::replaceFile(const std::string& path) const {
    const UniqueFd current = openOwnFile(path, O_RDONLY, ENOENT);
    if (!current && errno != ENOENT) {
        return BENCODE_IO_ERROR;
    }
    if (current && !tryLock(current)) {
        LOG_ERROR("Failed to acquire file lock");
        return BENCODE_IO_ERROR;
    }
    // What an interrupted write left behind is not reused: someone may have it open.
    const std::string pending = path + ".pending";
    unlink(pending.c_str());
    const UniqueFd file = openOwnFile(pending, O_WRONLY | O_CREAT | O_EXCL);
    if (!file) {
        return BENCODE_IO_ERROR;
    }
    if (!writeWhole(file, Text()) || rename(pending.c_str(), path.c_str()) != 0) {
        LOG_ERROR("File write failed");
        unlink(pending.c_str());
        return BENCODE_IO_ERROR;
    }
    return BENCODE_OK;
}
