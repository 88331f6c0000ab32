#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>

// How much of each user's files may be read for hashing in a minute. A user can change or replace their files at any
// rate, and each version must be read afresh; this keeps what that costs to a share of one core, and keeps it from the
// files of everybody else. Each file counts at least kLeastPerFile, for opening and queueing it cost something too. The
// table holds only the users whose files were read or refused in the current minute. One thread at a time.
class ReadingBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint64_t kBytesPerMinute = uint64_t{2} << 30;
    static constexpr uint64_t kLeastPerFile = 256 * 1024;

    enum Grant {
        GRANTED,
        REFUSED,
        FIRST_REFUSAL, // The first of this user in this minute, which is worth a line in the log.
    };

    Grant Take(uid_t owner, uint64_t bytes, Clock::time_point now) {
        User& user = userIn(owner, now);
        const uint64_t charge = std::max(bytes, kLeastPerFile);
        if (charge > kBytesPerMinute - user.taken) {
            return refuse(user);
        }
        user.taken += charge;
        return GRANTED;
    }

    // For a file of this user that is refused for another reason.
    Grant Refuse(uid_t owner, Clock::time_point now) { return refuse(userIn(owner, now)); }

private:
    struct User {
        uint64_t taken = 0;
        bool refused = false;
    };

    // A minute starts with the first file taken or refused after the last one has passed.
    User& userIn(uid_t owner, Clock::time_point now) {
        if (now - m_minuteStart >= std::chrono::minutes(1)) {
            m_minuteStart = now;
            m_users.clear();
        }
        return m_users[owner];
    }

    static Grant refuse(User& user) { return std::exchange(user.refused, true) ? REFUSED : FIRST_REFUSAL; }

    Clock::time_point m_minuteStart;
    std::unordered_map<uid_t, User> m_users;
};
