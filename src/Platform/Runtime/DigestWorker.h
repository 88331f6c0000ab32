#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/types.h>

#include "Platform/Runtime/ReadingBudget.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/FileIdentity.h"
#include "Platform/System/UniqueFd.h"

using Sha256Digest = std::array<uint8_t, 32>;

// Reads files for their SHA-256 on a thread of its own, so that no file, however large or slow, holds up whoever asks
// for it longer than they choose to wait. The owners of the files take turns, a slice at a time, so that a small file
// is done soon whatever else is being read, and a ReadingBudget bounds what each owner's files may cost. At most
// kMaxFiles files, kMaxFilesPerOwner of one owner, are open and waiting at once. Any thread; the thread starts with the
// first file.
class DigestWorker {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the worker's thread with the digest of a file, before anybody who waits for it learns of it.
    using Done = std::function<void(const Sha256Digest&)>;

    static constexpr size_t kMaxFiles = 64;
    static constexpr size_t kMaxFilesPerOwner = 8;
    static constexpr off_t kSlice = 256 * 1024;

    class Job;

    enum Admission {
        ADMITTED,
        REFUSED,
        FIRST_REFUSAL, // The first refusal of this owner in this minute, by their budget or their share of the files.
    };

    explicit DigestWorker(const EVP_MD* algorithm) : m_algorithm(algorithm) {}
    ~DigestWorker();

    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

    // Queues the reading of `file`, which is open at `identity`, unless that very version is queued already: then it
    // is that one, and `file` is closed. Null when there is no room for it.
    std::shared_ptr<Job> Submit(UniqueFd file, const FileIdentity& identity, uid_t owner, Done done,
                                Admission& admission);

    // Reads a small file on the calling thread, which spares it the wait for the worker's thread, and charges the
    // owner's budget all the same: LV_SUCCESS with the digest, or LV_FAILURE when it could not be read or was refused.
    LV_STATUSCODE ReadNow(UniqueFd file, const FileIdentity& identity, uid_t owner, Sha256Digest& digest,
                          Admission& admission);

    // LV_SUCCESS with the digest, LV_FAILURE when the file could not be read, or LV_DEFERRED when it is still being
    // read at `until`. A job that one caller has given up on is not waited for again by any caller with a deadline:
    // it has shown that it takes long.
    LV_STATUSCODE Wait(Job& job, Clock::time_point until, Sha256Digest& digest);

private:
    using Queue = std::map<uid_t, std::deque<std::shared_ptr<Job>>>;

    void run();
    std::shared_ptr<Job> nextTurn();
    void finish(const std::shared_ptr<Job>& job, bool read);

    const EVP_MD* const m_algorithm;

    std::mutex m_mutex; // Guards all below, and the outcome of every job; not held while a file is read.
    std::condition_variable m_work;
    std::condition_variable m_finished;
    bool m_stopping = false;
    Queue m_queue;
    std::map<FileIdentity, std::shared_ptr<Job>> m_byFile;
    uid_t m_lastTurn = 0;
    ReadingBudget m_budget;
    std::thread m_thread;
};
