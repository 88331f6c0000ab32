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
#include <string>

#include <openssl/types.h>

#include "Platform/Runtime/ReaderThreads.h"
#include "Platform/Runtime/ReadingBudget.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/FileIdentity.h"
#include "Platform/System/UniqueFd.h"

using Sha256Digest = std::array<uint8_t, 32>;

// Finds and reads files for their SHA-256 on threads of its own, so that no file, however large or slow, and no file
// system, however long it keeps a request, holds up whoever asks for it longer than they choose to wait. Everything
// that touches the file, its stat and opening included, runs on those threads (see ReaderThreads). The owners take
// turns, a slice at a time, and a ReadingBudget bounds what each owner's files may cost. At most kMaxFiles requests,
// kMaxFilesPerOwner of one owner, wait at once. The owner is the user whose process asks for the file. Any thread; the
// threads start with the first request.
class DigestWorker {
public:
    using Clock = std::chrono::steady_clock;
    // Called on a worker's thread with the digest of a file, before anybody who waits for it learns of it.
    using Done = std::function<void(const Sha256Digest&)>;

    static constexpr size_t kMaxFiles = 64;
    static constexpr size_t kMaxFilesPerOwner = 8;
    static constexpr off_t kSlice = 256 * 1024;

    class Job;
    struct State;

    enum Admission {
        ADMITTED,
        REFUSED,
        FIRST_REFUSAL, // The first refusal of this owner in this minute, by their budget or their share of the files.
    };

    // What a request finds before anything is read: the file to read, open, or the outcome without reading.
    struct Found {
        static Found Of(LV_STATUSCODE outcome, const Sha256Digest& digest = {}) {
            Found found;
            found.outcome = outcome;
            found.digest = digest;
            return found;
        }

        LV_STATUSCODE outcome = LV_FAILURE; // LV_DEFERRED for "read `file`".
        Sha256Digest digest{};
        UniqueFd file;
        FileIdentity identity{};
        Done done;
    };
    // Runs on a worker's thread, and makes each call that may wait for a file system through Blocking.
    using Find = std::function<Found()>;

    explicit DigestWorker(const EVP_MD* algorithm);
    // Returns once no thread runs anything but a call that waits for a file system; those end when it answers.
    ~DigestWorker();

    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

    // Queues `request`, named so in the log should it not answer, unless the same request is queued already: then
    // it is that one. Null when there is no room for it.
    std::shared_ptr<Job> Submit(const std::string& request, uid_t owner, Find find, Admission& admission);

    // LV_SUCCESS with the digest, LV_FAILURE when the file could not be found or read, or LV_DEFERRED when it is still
    // being read at `until`. A job that one caller has given up on is not waited for again by any caller with a
    // deadline: it has shown that it takes long.
    LV_STATUSCODE Wait(Job& job, Clock::time_point until, Sha256Digest& digest);

    // For a Find: a call that may wait for a file system for as long as that pleases. Nothing else of the worker or of
    // the Find's owner is used meanwhile, so that they may go at the stop; the thread then ends once the call returns.
    template <typename Call>
    static auto Blocking(Call call) {
        leaveSection();
        auto result = call();
        enterSection();
        return result;
    }

    // For a Find: closing a file asks a FUSE file system's server, which may take as long as it likes.
    static void Close(UniqueFd& file) {
        Blocking([&] {
            file.Reset();
            return 0;
        });
    }

    // Logs that some of the owner's files are refused this minute.
    static void LogRefusal(uid_t owner);

private:
    static void leaveSection();
    static void enterSection();
    static void run(const std::shared_ptr<State>& state, ReaderThreads::Thread thread);
    void startOrWake(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<State> m_state;
};
