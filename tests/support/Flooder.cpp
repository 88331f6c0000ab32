#include "support/Flooder.h"

#include <sys/mman.h>
#include <sys/wait.h>

#include <csignal>
#include <stdexcept>
#include <vector>

#include "kdf/api/layer4/Datagrams.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace {

constexpr uint64_t kSendsPerClockReading = 1024;

} // namespace

Flooder::Flooder(uid_t user, ByteView datagram, uint64_t count, std::chrono::seconds limit, Begin begin)
    : m_counts(nullptr, [](Counts* counts) { munmap(counts, sizeof *counts); }) {
    void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        throw std::runtime_error("mmap failed");
    }
    m_counts.reset(new (shared) Counts{});
    m_counts->go = begin == kAtOnce;
    const SocketAddress daemon("127.0.0.1", kFlowFeedPort);
    const std::vector<uint8_t> bytes(datagram.begin(), datagram.end());
    m_pid = fork();
    if (m_pid == 0) {
        // Only system calls from here on, since the parent's other threads may hold the allocator's locks.
        const int socket = BecomeUser(user) ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
        m_counts->ready = socket >= 0;
        const timespec pause{0, 1'000'000};
        while (socket >= 0 && !m_counts->go && !m_counts->stop) {
            nanosleep(&pause, nullptr);
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (uint64_t sent = 0; socket >= 0 && sent < count && !m_counts->stop; ++sent) {
            if (sendto(socket, bytes.data(), bytes.size(), 0, daemon.Get(), daemon.size) < 0 && errno == EPERM) {
                ++m_counts->refused;
            }
            ++m_counts->attempts;
            if (sent % kSendsPerClockReading == 0 && std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        _exit(socket >= 0 ? 0 : 1);
    }
    if (m_pid < 0 || !WaitUntil([&] { return m_counts->ready || !Running(); }) || !Running()) {
        Stop();
        throw std::runtime_error("The flooder did not start");
    }
    if (begin == kAtOnce) {
        Start();
    }
}

void Flooder::Start() {
    m_counts->go = true;
    if (!WaitUntil([&] { return Attempts() > 0 || !Running(); }) || !Running()) {
        Stop();
        throw std::runtime_error("The flooder did not start");
    }
}

Flooder::~Flooder() {
    Stop();
}

bool Flooder::Running() const {
    siginfo_t ended{};
    return m_pid > 0 && waitid(P_PID, m_pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
}

void Flooder::Stop() {
    if (m_pid <= 0) {
        return;
    }
    m_counts->stop = true;
    if (!WaitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; })) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = 0;
}
