#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/FileIdentity.h"

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of bytes and of regular files. It remembers the digests of the files it was asked for most recently, so that
// asking again for an unchanged file costs one stat. One for the process; any thread.
class CSha256HashManagerImpl {
public:
    static constexpr size_t kMaxCachedFiles = 2048;

    static CSha256HashManagerImpl& AcquireInstance();

    // When `pid` is a living process that runs `path`, this is the digest of what it really runs: that file may have
    // been deleted or replaced, or lie in another mount namespace. An empty path stands for whatever `pid` runs.
    LV_STATUSCODE GetHashSHA256(const std::string& path, Sha256Digest& digest, uint32_t pid = 0);

    // 64 lower-case hexadecimal digits; empty if the crypto library fails.
    std::string GetHashSHA256(ByteView bytes) const;

    // One entry of 32 raw bytes for each path. A file that cannot be read gets zeros, and makes the result
    // LV_PARTIAL_SUCCESS.
    LV_STATUSCODE GetHashSHA256List(const std::vector<std::string>& paths, std::vector<std::string>& hashes);

private:
    struct Entry {
        Sha256Digest digest;
        std::string runAs; // The path under which a process was last seen running this file.
        uint64_t lastUse;
    };

    CSha256HashManagerImpl();

    std::optional<Sha256Digest> digestOfExecutable(uint32_t pid, const std::string& path);
    std::optional<Sha256Digest> digestOfFile(const char* path, const std::string& runAs);
    std::optional<Sha256Digest> hashContents(int fd, off_t size) const;
    std::optional<Sha256Digest> recall(const FileIdentity& file, const std::string& runAs);
    void remember(const FileIdentity& file, const Sha256Digest& digest, const std::string& runAs);

    // Looked up once: that costs more than hashing a short text.
    const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> m_algorithm;

    std::mutex m_mutex; // Guards the two below; not held while a file is read.
    std::map<FileIdentity, Entry> m_cache;
    uint64_t m_uses = 0;
};
