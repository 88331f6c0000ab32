#include "support/ConnectionStorm.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "support/Network.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace {

constexpr uint64_t kConnectionsPerClockReading = 256;

// Only system calls, since the parent's other threads may hold the allocator's locks. Whether it ran.
bool storm(uid_t user, int listener, const SocketAddress& server, std::atomic<uint64_t>& connections,
           const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline) {
    if (!BecomeUser(user)) {
        return false;
    }
    for (uint64_t made = 0; !stop; ++made) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || connect(client, server.Get(), server.size) < 0) {
            return false;
        }
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char byte = 1;
        const bool carried = accepted >= 0 && write(client, &byte, 1) == 1 && read(accepted, &byte, 1) == 1;
        // close(2) alone may leave a connection to whichever task holds the last reference to its file.
        shutdown(accepted, SHUT_RDWR);
        close(accepted);
        shutdown(client, SHUT_RDWR);
        close(client);
        if (!carried) {
            return false;
        }
        ++connections;
        if (made % kConnectionsPerClockReading == 0 && std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    return true;
}

} // namespace

ConnectionStorm::ConnectionStorm(uid_t user, std::chrono::seconds limit, size_t senders)
    : m_counts(nullptr, [](Counts* counts) { munmap(counts, sizeof *counts); }) {
    void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        throw std::runtime_error("mmap failed");
    }
    m_counts.reset(new (shared) Counts{});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t sender = 0; sender < senders; ++sender) {
        m_listeners.push_back(ServerSocket(SOCK_STREAM, kTestHostIPv4));
        const SocketAddress server(kTestHostIPv4, LocalPort(m_listeners.back()));
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(storm(user, m_listeners.back().Get(), server, m_counts->connections, m_counts->stop, deadline) ? 0
                                                                                                                 : 1);
        }
        if (pid < 0) {
            Stop();
            throw std::runtime_error("fork failed");
        }
        m_pids.push_back(pid);
    }
    if (!WaitUntil([&] { return m_counts->connections > 0; })) {
        Stop();
        throw std::runtime_error("The storm did not start");
    }
}

ConnectionStorm::~ConnectionStorm() {
    Stop();
}

void ConnectionStorm::Stop() {
    m_counts->stop = true;
    for (const pid_t pid : m_pids) {
        if (!WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    m_pids.clear();
}
