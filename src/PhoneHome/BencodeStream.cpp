#include "PhoneHome/BencodeStream.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/FileIdentity.h"
#include "Platform/System/UniqueFd.h"

namespace {

constexpr off_t kMaxFileSize = 10 * 1024 * 1024;

UniqueFd openOrCreate(const std::string& path, int flags) {
    return UniqueFd(open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0666));
}

// The lock lasts until the file is closed.
bool tryLock(const UniqueFd& file) {
    return flock(file.Get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

BENCODE_RESULT CBencodeStream::LoadStream() {
    const UniqueFd file = openOrCreate(m_temporaryMode ? sidePath() : m_path, O_RDONLY);
    if (!file) {
        LOG_ERROR("File open failed");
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
    UniqueFd file = openOrCreate(m_path, m_temporaryMode ? O_WRONLY | O_EXCL : O_WRONLY);
    const bool notTakenYet = !file && errno == EEXIST;
    if (notTakenYet) {
        file = openOrCreate(sidePath(), O_WRONLY);
    }
    if (!file) {
        LOG_ERROR("File open failed");
        return BENCODE_IO_ERROR;
    }
    // Truncating must wait for the lock, or it would empty the file under its reader.
    if (!tryLock(file)) {
        LOG_ERROR("Failed to acquire file lock");
        return BENCODE_IO_ERROR;
    }
    const std::string text = Text();
    if (ftruncate(file.Get(), 0) != 0 || write(file.Get(), text.data(), text.size()) != std::ssize(text)) {
        LOG_ERROR("File write failed");
        return BENCODE_IO_ERROR;
    }
    wroteSideFile = notTakenYet;
    return BENCODE_OK;
}
