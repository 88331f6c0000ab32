#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Platform/Runtime/LineBudget.h"

// Which of the hash worker's threads serve whom, and since when. A file system that never answers keeps the thread
// that asked it for as long as it likes, so each user's files are read by one thread at a time, and a thread that is
// needed while the others are busy is started beside them: a stuck file then holds up only the files of the user
// whose process it is. At most kMaxThreads run, and the users from 1000 up may keep kMaxThreadsOfUsers of them, so
// that root's and the system's files always have threads. A thread that has been on one step for kStuckAfter is
// stuck, and is named in the log once, at most kLinesPerMinute a minute. Under the hash worker's mutex.
class ReaderThreads {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMaxThreads = 8;
    static constexpr size_t kMaxThreadsOfUsers = 4;
    static constexpr uid_t kFirstUser = 1000;
    static constexpr auto kStuckAfter = std::chrono::seconds(1);
    static constexpr uint32_t kLinesPerMinute = 10;

    // A thread's number, for as long as it runs.
    using Thread = uint64_t;

    // Whether a thread may take a step for this owner now.
    bool MayServe(uid_t owner) const {
        if (m_served.contains(owner)) {
            return false;
        }
        return owner < kFirstUser || m_servingUsers < kMaxThreadsOfUsers;
    }

    // Whether another thread should start, for so many owners whose work waits and whom MayServe allows.
    bool ShouldStart(size_t waitingOwners) const { return waitingOwners > m_idle && m_threads.size() < kMaxThreads; }

    Thread Started() {
        m_threads.emplace(++m_lastThread, Step{});
        ++m_idle;
        return m_lastThread;
    }

    void Ended(Thread thread) {
        if (!m_threads.at(thread).busy) {
            --m_idle;
        }
        m_threads.erase(thread);
    }

    size_t Threads() const { return m_threads.size(); }
    bool Idle() const { return m_idle > 0; }

    void Begin(Thread thread, uid_t owner, const std::string& file, Clock::time_point now) {
        m_threads.at(thread) = Step{true, false, owner, file, now};
        m_served.insert_or_assign(owner, thread);
        m_servingUsers += owner >= kFirstUser ? 1 : 0;
        --m_idle;
    }

    void End(Thread thread) {
        Step& step = m_threads.at(thread);
        m_served.erase(step.owner);
        m_servingUsers -= step.owner >= kFirstUser ? 1 : 0;
        step = Step{};
        ++m_idle;
    }

    // The steps that have become stuck since the last call, as lines for the log; the rest are counted.
    std::vector<std::string> TakeNewlyStuck(Clock::time_point now) {
        std::vector<std::string> lines;
        for (auto& [thread, step] : m_threads) {
            if (!step.busy || step.logged || now - step.since < kStuckAfter) {
                continue;
            }
            step.logged = true;
            if (!m_lines.Take(now)) {
                ++m_unlogged;
                continue;
            }
            lines.push_back(step.file + " has not answered for " + std::to_string(kStuckAfter.count()) +
                            " s: other files of user " + std::to_string(step.owner) +
                            " wait for it, and other users' files are read by other threads");
        }
        if (m_unlogged > 0 && m_lines.Take(now)) {
            lines.push_back(std::to_string(m_unlogged) + " more file(s) did not answer in time");
            m_unlogged = 0;
        }
        return lines;
    }

private:
    struct Step {
        bool busy = false;
        bool logged = false;
        uid_t owner = 0;
        std::string file;
        Clock::time_point since;
    };

    std::map<Thread, Step> m_threads;
    std::map<uid_t, Thread> m_served;
    size_t m_servingUsers = 0;
    size_t m_idle = 0;
    Thread m_lastThread = 0;
    LineBudget m_lines{kLinesPerMinute};
    uint64_t m_unlogged = 0;
};
