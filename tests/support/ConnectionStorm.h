#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "Platform/System/UniqueFd.h"

// Another user's connection storm: `senders` processes of `user` that each open and close TCP connections to the test
// host, each carrying one byte, as fast as they can until Stop or until `limit` has passed. They are making connections
// by the time the constructor returns. Throws when it cannot start. Any thread.
class ConnectionStorm {
public:
    ConnectionStorm(uid_t user, std::chrono::seconds limit, size_t senders = 4);
    ~ConnectionStorm();

    uint64_t Connections() const { return m_counts->connections; }

    // Ends them between two connections, so that the count stands still.
    void Stop();

private:
    // Shared with the forked children.
    struct Counts {
        std::atomic<uint64_t> connections;
        std::atomic<bool> stop;
    };

    std::unique_ptr<Counts, void (*)(Counts*)> m_counts;
    std::vector<UniqueFd> m_listeners; // On the test host, where the daemon sees nothing.
    std::vector<pid_t> m_pids;
};
