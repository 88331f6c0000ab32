#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/DigestWorker.h"
#include "Platform/Runtime/RefusedFiles.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/FileIdentity.h"

// SHA-256 of bytes and of regular files. It remembers the digests of the files it was asked for most recently, so that
// asking again for an unchanged file costs one stat. Files are found and read by a DigestWorker, on its threads, and
// whoever asks waits for that as long as their thread allows (see WaitAtMostUntil), so that no file or file system can
// hold up their work; a file larger than kMaxHashedSize gets no digest, and one line in the log. One for the process;
// any thread.
class CSha256HashManagerImpl {
public:
    static constexpr size_t kMaxCachedFiles = 2048;

    // Many times the largest executables in use, which are some hundred MiB; reading this takes a core about a second.
    static constexpr off_t kMaxHashedSize = off_t{1} << 30;

    static CSha256HashManagerImpl& AcquireInstance();

    // How long the calling thread waits for files to be read, from now on: that long for the programs of root and the
    // system's users together, and as long again for those of the other users; at first as long as that takes. Each
    // file is waited for by one such thread at most once, and that until its deadline.
    static void WaitAtMostUntil(std::chrono::steady_clock::time_point until);

    // When `pid` is a living process that runs `path`, this is the digest of what it really runs: that file may have
    // been deleted or replaced, or lie in another mount namespace. An empty path stands for whatever `pid` runs.
    // LV_DEFERRED when the file is still being read: asking again later costs a stat. The file counts as the user's
    // whose process `pid` is; without a pid, as nobody's in particular. A `pid` of no process gives LV_FAILURE.
    LV_STATUSCODE GetHashSHA256(const std::string& path, Sha256Digest& digest, uint32_t pid = 0);

    // 64 lower-case hexadecimal digits; empty if the crypto library fails.
    std::string GetHashSHA256(ByteView bytes) const;

    // One entry of 32 raw bytes for each path. A file that cannot be read, or not in time, gets zeros, and makes the
    // result LV_PARTIAL_SUCCESS. The files count as the user's whose process `pid` is; none is read for a `pid` of no
    // process.
    LV_STATUSCODE GetHashSHA256List(const std::vector<std::string>& paths, std::vector<std::string>& hashes,
                                    uint32_t pid = 0);

private:
    struct Entry {
        Sha256Digest digest;
        std::string runAs; // The path under which a process was last seen running this file.
        uint64_t lastUse;
    };

    CSha256HashManagerImpl();

    using Found = DigestWorker::Found;

    LV_STATUSCODE digest(const std::string& path, uint32_t pid, uid_t owner, Sha256Digest& digest);
    // These run on the worker's threads.
    Found findExecutable(uint32_t pid, const std::string& path);
    Found findFile(const char* path, const std::string& runAs);
    bool isTooLarge(const FileIdentity& file, const char* path, const std::string& runAs);
    std::optional<Sha256Digest> recall(const FileIdentity& file, const std::string& runAs);
    void remember(const FileIdentity& file, const Sha256Digest& digest, const std::string& runAs);

    // Looked up once: that costs more than hashing a short text.
    const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> m_algorithm;

    std::mutex m_mutex; // Guards the three below; never held while the worker's mutex is.
    std::map<FileIdentity, Entry> m_cache;
    uint64_t m_uses = 0;
    RefusedFiles m_refused;

    DigestWorker m_worker;
};
