#include "Platform/Runtime/DigestWorker.h"

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Owned.h"

namespace {

// An idle thread beyond the first ends after this.
constexpr auto kIdleLinger = std::chrono::seconds(10);

// Thrown into a thread that comes back from a file system after the stop.
struct Stopped {};

} // namespace

// Kept by every thread as long as it runs, so that a thread that a file system holds past the stop finds it.
struct DigestWorker::State {
    explicit State(const EVP_MD* md) : algorithm(md) {}

    const EVP_MD* const algorithm;
    std::mutex mutex; // Guards all below, and the outcome of every job; not held while a file is found or read.
    std::condition_variable work;
    std::condition_variable finished;
    bool stopping = false;
    // Threads that run anything but a call that waits for a file system; the stop waits for them.
    size_t inSection = 0;
    std::map<uid_t, std::deque<std::shared_ptr<Job>>> queue;
    std::map<std::string, std::shared_ptr<Job>> byRequest;
    uid_t lastTurn = 0;
    ReadingBudget budget;
    ReaderThreads threads;
    bool threadRefused = false;
};

namespace {

thread_local DigestWorker::State* t_state = nullptr;

} // namespace

class DigestWorker::Job {
public:
    Job(std::string name, uid_t user, Find find) : request(std::move(name)), owner(user), m_find(std::move(find)) {}

    // On one thread at a time, in the worker's section. A slice of the file, after it has been found. Stops at the size
    // that the file had when it was found, so that a file that keeps growing cannot keep the thread. False once the
    // job is over.
    bool Step(State& state) {
        const bool more = m_found ? readSlice() : find(state);
        if (!more && m_found && m_found->file) {
            Close(m_found->file);
        }
        return more;
    }

    // At the stop, while no thread is in the worker's section: a thread that a file system holds meanwhile comes back
    // only to end, and the crypto library may be gone by then.
    void FreeContext() { m_context.reset(); }

    // A thread that the stop found in a file system leaves the file to the exit: closing it may wait as long again.
    void Abandon() {
        if (m_found) {
            (void)m_found->file.Release();
        }
    }

    const std::string request;
    const uid_t owner;

    // Under the worker's mutex.
    std::optional<LV_STATUSCODE> outcome;
    Sha256Digest digest{};
    bool givenUp = false;
    bool begun = false;

    bool Read() const { return m_ok; }
    const Sha256Digest& ReadDigest() const { return m_digest; }

private:
    bool readSlice() {
        constexpr off_t kChunkSize = 64 * 1024;
        std::array<uint8_t, kChunkSize> chunk;
        for (off_t slice = kSlice; m_ok && m_left > 0 && slice > 0;) {
            const int file = m_found->file.Get();
            const off_t size = std::min(m_left, kChunkSize);
            const ssize_t count = Blocking([&] { return TEMP_FAILURE_RETRY(read(file, chunk.data(), size)); });
            m_ok = count > 0 && EVP_DigestUpdate(m_context.get(), chunk.data(), count) == 1;
            m_left -= count;
            slice -= count;
        }
        if (m_ok && m_left == 0) {
            m_ok = EVP_DigestFinal_ex(m_context.get(), m_digest.data(), nullptr) == 1;
            if (m_ok && m_found->done) {
                m_found->done(m_digest);
            }
            return false;
        }
        return m_ok;
    }

    bool find(State& state) {
        m_found = m_find();
        m_find = nullptr;
        if (m_found->outcome != LV_DEFERRED) {
            m_ok = m_found->outcome == LV_SUCCESS;
            m_digest = m_found->digest;
            return false;
        }
        ReadingBudget::Grant grant = ReadingBudget::GRANTED;
        {
            const std::lock_guard lock(state.mutex);
            grant = state.budget.Take(owner, m_found->identity.size, Clock::now());
        }
        if (grant == ReadingBudget::FIRST_REFUSAL) {
            LogRefusal(owner);
        }
        m_context.reset(EVP_MD_CTX_new());
        m_ok = grant == ReadingBudget::GRANTED && m_context &&
               EVP_DigestInit_ex(m_context.get(), state.algorithm, nullptr) == 1;
        m_left = m_found->identity.size;
        return m_ok;
    }

    Find m_find;
    std::optional<Found> m_found;
    off_t m_left = 0;
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> m_context;
    bool m_ok = false;
    Sha256Digest m_digest{};
};

DigestWorker::DigestWorker(const EVP_MD* algorithm) : m_state(std::make_shared<State>(algorithm)) {}

DigestWorker::~DigestWorker() {
    std::unique_lock lock(m_state->mutex);
    m_state->stopping = true;
    m_state->work.notify_all();
    m_state->finished.notify_all();
    m_state->finished.wait(lock, [&] { return m_state->inSection == 0; });
    for (const auto& [owner, jobs] : m_state->queue) {
        for (const std::shared_ptr<Job>& job : jobs) {
            job->FreeContext();
        }
    }
}

void DigestWorker::LogRefusal(uid_t owner) {
    LOG_WARNING("Some files of user %u are not hashed this minute: those of one user may take %" PRIu64
                " MiB a minute, and %zu at once",
                owner, ReadingBudget::kBytesPerMinute >> 20, kMaxFilesPerOwner);
}

void DigestWorker::leaveSection() {
    if (State* state = t_state) {
        const std::lock_guard lock(state->mutex);
        if (--state->inSection == 0 && state->stopping) {
            state->finished.notify_all();
        }
    }
}

void DigestWorker::enterSection() {
    if (State* state = t_state) {
        const std::lock_guard lock(state->mutex);
        if (state->stopping) {
            throw Stopped{};
        }
        ++state->inSection;
    }
}

std::shared_ptr<DigestWorker::Job> DigestWorker::Submit(const std::string& request, uid_t owner, Find find,
                                                        Admission& admission) {
    std::unique_lock lock(m_state->mutex);
    admission = ADMITTED;
    if (const auto queued = m_state->byRequest.find(request); queued != m_state->byRequest.end()) {
        return queued->second;
    }
    auto& own = m_state->queue[owner];
    if (m_state->byRequest.size() >= kMaxFiles || own.size() >= kMaxFilesPerOwner) {
        admission = m_state->budget.Refuse(owner, Clock::now()) == ReadingBudget::REFUSED ? REFUSED : FIRST_REFUSAL;
        if (own.empty()) {
            m_state->queue.erase(owner);
        }
        return nullptr;
    }
    auto job = std::make_shared<Job>(request, owner, std::move(find));
    own.push_back(job);
    m_state->byRequest.emplace(request, job);
    startOrWake(lock);
    return job;
}

LV_STATUSCODE DigestWorker::Wait(Job& job, Clock::time_point until, Sha256Digest& digest) {
    std::unique_lock lock(m_state->mutex);
    const auto finished = [&] { return job.outcome.has_value(); };
    // Behind a job of the same owner that has been given up on, it would wait as long.
    const auto& own = m_state->queue[job.owner];
    const bool behindSlowOne = !own.empty() && own.front().get() != &job && own.front()->givenUp;
    if (own.empty()) {
        m_state->queue.erase(job.owner);
    }
    if (until == Clock::time_point::max()) {
        m_state->finished.wait(lock, finished);
    } else if (!job.givenUp && !behindSlowOne && !m_state->finished.wait_until(lock, until, finished)) {
        // One that is still queued, for a thread or behind the owner's other files, has shown nothing yet.
        job.givenUp = job.begun;
    }
    const std::vector<std::string> stuck = m_state->threads.TakeNewlyStuck(Clock::now());
    const std::optional<LV_STATUSCODE> outcome = job.outcome;
    digest = job.digest;
    lock.unlock();
    for (const std::string& line : stuck) {
        LOG_WARNING("%s", line.c_str());
    }
    return outcome.value_or(LV_DEFERRED);
}

// Wakes the idle threads, and starts one more when there are fewer of them than owners whose work waits.
void DigestWorker::startOrWake(std::unique_lock<std::mutex>& lock) {
    State& state = *m_state;
    size_t waiting = 0;
    for (const auto& [owner, jobs] : state.queue) {
        waiting += state.threads.MayServe(owner) ? 1 : 0;
    }
    state.work.notify_all();
    if (!state.threads.ShouldStart(waiting)) {
        return;
    }
    const ReaderThreads::Thread thread = state.threads.Started();
    lock.unlock();
    try {
        std::thread([state = m_state, thread] { run(state, thread); }).detach();
        lock.lock();
    } catch (const std::system_error& error) {
        // The threads there are go on with the work.
        lock.lock();
        state.threads.Ended(thread);
        if (!std::exchange(state.threadRefused, true)) {
            LOG_ERROR("Cannot start a thread to hash files: %s", error.what());
        }
    }
}

// The owner after the one who had the last turn, among those whom no other thread serves, so that each owner's files
// move on at the same pace.
static std::shared_ptr<DigestWorker::Job> nextTurn(DigestWorker::State& state) {
    if (state.queue.empty()) {
        return nullptr;
    }
    auto next = state.queue.upper_bound(state.lastTurn);
    for (size_t looked = 0; looked < state.queue.size(); ++looked, ++next) {
        if (next == state.queue.end()) {
            next = state.queue.begin();
        }
        if (state.threads.MayServe(next->first)) {
            state.lastTurn = next->first;
            return next->second.front();
        }
    }
    return nullptr;
}

void DigestWorker::run(const std::shared_ptr<State>& shared, ReaderThreads::Thread thread) {
    State& state = *shared;
    t_state = &state;
    std::unique_lock lock(state.mutex);
    while (!state.stopping) {
        std::shared_ptr<Job> job = nextTurn(state);
        if (!job) {
            if (state.work.wait_for(lock, kIdleLinger) == std::cv_status::timeout && state.threads.Threads() > 1 &&
                !nextTurn(state)) {
                break;
            }
            continue;
        }
        state.threads.Begin(thread, job->owner, job->request, Clock::now());
        job->begun = true;
        ++state.inSection;
        lock.unlock();
        bool more = false;
        try {
            more = job->Step(state);
        } catch (const Stopped&) {
            job->Abandon();
            return; // Without a word: the worker has gone.
        }
        lock.lock();
        state.threads.End(thread);
        if (!more) {
            job->outcome = job->Read() ? LV_SUCCESS : LV_FAILURE;
            job->digest = job->ReadDigest();
            auto& own = state.queue[job->owner];
            own.pop_front();
            if (own.empty()) {
                state.queue.erase(job->owner);
            }
            state.byRequest.erase(job->request);
            state.finished.notify_all();
        }
        job.reset(); // Within the section, for it may free what the crypto library made.
        --state.inSection;
        // Another thread may serve this owner now.
        state.work.notify_one();
    }
    state.threads.Ended(thread);
    if (state.stopping) {
        state.finished.notify_all();
    }
}
