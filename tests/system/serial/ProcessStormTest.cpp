#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>

#include "support/Traffic.h"
#include "system/SystemTest.h"

namespace {

using testing::EndsWith;

// Another user's program that forks so many short-lived processes a second, each of which sends one datagram to the
// test host and ends. It is forking when the constructor returns, and stops with the object.
class ForkStorm {
public:
    ForkStorm(uid_t user, int perSecond)
        : m_stop(nullptr, [](std::atomic<bool>* stop) { munmap(stop, sizeof *stop); }) {
        void* shared =
            mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        m_stop.reset(new (shared) std::atomic<bool>(false));
        const SocketAddress peer(kTestHostIPv4, 9);
        m_pid = fork();
        if (m_pid == 0) {
            // Only system calls from here on, since the parent's other threads may hold the allocator's locks.
            if (!BecomeUser(user)) {
                _exit(1);
            }
            timespec next{};
            clock_gettime(CLOCK_MONOTONIC, &next);
            while (!*m_stop) {
                if (fork() == 0) {
                    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
                    sendto(socket, "x", 1, 0, peer.Get(), peer.size);
                    _exit(0);
                }
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                next.tv_nsec += 1'000'000'000 / perSecond;
                if (next.tv_nsec >= 1'000'000'000) {
                    next.tv_nsec -= 1'000'000'000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            while (wait(nullptr) > 0) {
            }
            _exit(0);
        }
        if (m_pid < 0) {
            throw std::runtime_error("fork failed");
        }
    }

    ~ForkStorm() {
        *m_stop = true;
        waitpid(m_pid, nullptr, 0);
    }

    bool Running() const { return waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> m_stop;
    pid_t m_pid = 0;
};

// Runs alone: a storm takes thousands of the machine's pids, so that those of a test beside it would come round again.
class ProcessStorm : public SystemTest {
protected:
    ProcessStorm() { AddTestHost(); }
};

// Another user forks a thousand processes a second, each sending a datagram, while root's short-lived programs connect:
// root's are looked up all the same, and each has its user even when it ended too soon for that.
TEST_F(ProcessStorm, StripsNoOtherRecordOfItsFacts) {
    constexpr size_t kRuns = 100;
    start(true, policyWithAllFields(), Daemon::SERVICE);
    const ForkStorm storm(kNobody, 1000);
    ASSERT_TRUE(WaitUntil([&] { return m_collector.Flows().size() > 500; })) << "The storm has not begun";
    CurlRuns(kRuns);
    ASSERT_TRUE(storm.Running()) << "The storm ended before root's programs did";
    const auto toServer = [](const IpfixRecord& record) {
        return record.IsFlow() && record.Number("destinationTransportPort") == 80;
    };
    ASSERT_TRUE(m_collector.WaitForRecords(toServer, kRuns, 60s));

    const std::string path = std::filesystem::canonical("/usr/bin/curl");
    const std::string hash = Shell("sha256sum " + path).substr(0, 64);
    size_t lookedUp = 0;
    for (const IpfixRecord& record : m_collector.Records(toServer)) {
        EXPECT_EQ(record["processName"], "curl");
        EXPECT_THAT(record["processUser"], EndsWith("\\root"));
        lookedUp += record["processPath"] == path && record["processHash"] == hash ? 1 : 0;
    }
    EXPECT_GE(lookedUp, kRuns * 95 / 100);
}

} // namespace
