#include "Platform/Runtime/DigestWorker.h"

#include <algorithm>
#include <optional>

#include <openssl/evp.h>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Owned.h"

class DigestWorker::Job {
public:
    Job(UniqueFd file, const FileIdentity& version, uid_t user, Done done, const EVP_MD* algorithm)
        : identity(version),
          owner(user),
          m_file(std::move(file)),
          m_left(version.size),
          m_done(std::move(done)),
          m_context(EVP_MD_CTX_new()) {
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), algorithm, nullptr) == 1;
    }

    // On one thread at a time. Stops at the size that the file had when it was queued, so that a file that keeps
    // growing cannot keep the worker. False once the job is over.
    bool ReadSlice() {
        constexpr off_t kChunkSize = 64 * 1024;
        std::array<uint8_t, kChunkSize> chunk;
        for (off_t slice = kSlice; m_ok && m_left > 0 && slice > 0;) {
            const ssize_t count = TEMP_FAILURE_RETRY(read(m_file.Get(), chunk.data(), std::min(m_left, kChunkSize)));
            m_ok = count > 0 && EVP_DigestUpdate(m_context.get(), chunk.data(), count) == 1;
            m_left -= count;
            slice -= count;
        }
        if (m_ok && m_left == 0) {
            m_ok = EVP_DigestFinal_ex(m_context.get(), m_digest.data(), nullptr) == 1;
            if (m_ok && m_done) {
                m_done(m_digest);
            }
            return false;
        }
        return m_ok;
    }

    const FileIdentity identity;
    const uid_t owner;

    // Under the worker's mutex.
    std::optional<LV_STATUSCODE> outcome;
    Sha256Digest digest{};
    bool givenUp = false;

    bool Read() const { return m_ok; }
    const Sha256Digest& ReadDigest() const { return m_digest; }

private:
    UniqueFd m_file;
    off_t m_left;
    Done m_done;
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> m_context;
    bool m_ok = false;
    Sha256Digest m_digest{};
};

DigestWorker::~DigestWorker() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::shared_ptr<DigestWorker::Job> DigestWorker::Submit(UniqueFd file, const FileIdentity& identity, uid_t owner,
                                                        Done done, Admission& admission) {
    const std::lock_guard lock(m_mutex);
    admission = ADMITTED;
    if (const auto queued = m_byFile.find(identity); queued != m_byFile.end()) {
        return queued->second;
    }
    std::deque<std::shared_ptr<Job>>& own = m_queue[owner];
    if (m_byFile.size() >= kMaxFiles) {
        admission = REFUSED;
    } else if (const ReadingBudget::Grant grant = own.size() >= kMaxFilesPerOwner
                                                      ? m_budget.Refuse(owner)
                                                      : m_budget.Take(owner, identity.size, Clock::now());
               grant != ReadingBudget::GRANTED) {
        admission = grant == ReadingBudget::REFUSED ? REFUSED : FIRST_REFUSAL;
    }
    if (admission != ADMITTED) {
        if (own.empty()) {
            m_queue.erase(owner);
        }
        return nullptr;
    }
    auto job = std::make_shared<Job>(std::move(file), identity, owner, std::move(done), m_algorithm);
    own.push_back(job);
    m_byFile.emplace(identity, job);
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
    m_work.notify_one();
    return job;
}

LV_STATUSCODE DigestWorker::ReadNow(UniqueFd file, const FileIdentity& identity, uid_t owner, Sha256Digest& digest,
                                    Admission& admission) {
    {
        const std::lock_guard lock(m_mutex);
        const ReadingBudget::Grant grant = m_budget.Take(owner, identity.size, Clock::now());
        admission = grant == ReadingBudget::GRANTED   ? ADMITTED
                    : grant == ReadingBudget::REFUSED ? REFUSED
                                                      : FIRST_REFUSAL;
    }
    if (admission != ADMITTED) {
        return LV_FAILURE;
    }
    Job job(std::move(file), identity, owner, {}, m_algorithm);
    while (job.ReadSlice()) {
    }
    digest = job.ReadDigest();
    return job.Read() ? LV_SUCCESS : LV_FAILURE;
}

LV_STATUSCODE DigestWorker::Wait(Job& job, Clock::time_point until, Sha256Digest& digest) {
    std::unique_lock lock(m_mutex);
    const auto finished = [&] { return job.outcome.has_value(); };
    if (until == Clock::time_point::max()) {
        m_finished.wait(lock, finished);
    } else if (!job.givenUp && !m_finished.wait_until(lock, until, finished)) {
        job.givenUp = true;
    }
    if (!job.outcome) {
        return LV_DEFERRED;
    }
    digest = job.digest;
    return *job.outcome;
}

void DigestWorker::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const std::shared_ptr<Job> job = nextTurn();
        if (!job) {
            m_work.wait(lock);
            continue;
        }
        lock.unlock();
        const bool more = job->ReadSlice();
        lock.lock();
        if (!more) {
            finish(job, job->Read());
        }
    }
}

// The owner after the one who had the last turn, so that each owner's files move on at the same pace.
std::shared_ptr<DigestWorker::Job> DigestWorker::nextTurn() {
    if (m_queue.empty()) {
        return nullptr;
    }
    auto next = m_queue.upper_bound(m_lastTurn);
    if (next == m_queue.end()) {
        next = m_queue.begin();
    }
    m_lastTurn = next->first;
    return next->second.front();
}

void DigestWorker::finish(const std::shared_ptr<Job>& job, bool read) {
    job->outcome = read ? LV_SUCCESS : LV_FAILURE;
    job->digest = job->ReadDigest();
    auto& own = m_queue[job->owner];
    own.pop_front();
    if (own.empty()) {
        m_queue.erase(job->owner);
    }
    m_byFile.erase(job->identity);
    m_finished.notify_all();
}
