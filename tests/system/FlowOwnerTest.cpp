#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/Traffic.h"
#include "system/SystemTest.h"

namespace {

using testing::AnyOf;
using testing::EndsWith;
using testing::Eq;
using testing::Not;

// The UDP sockets of a process in this network namespace that have the flow feed's port at either end, as their local
// and remote address and port in the kernel's hexadecimal text, and their receive queue: "0100007F:0808 00000000:0000
// 0".
std::vector<std::string> feedSocketsOf(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& link : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(link, error);
        if (target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<std::string> sockets;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.contains(inode) && (local.ends_with(":0808") || remote.ends_with(":0808"))) {
                const std::string received = queues.substr(queues.find(':') + 1);
                sockets.push_back(local + " " + remote + " " + std::to_string(std::stoul(received, nullptr, 16)));
            }
        }
    }
    return sockets;
}

// The daemon observes the sandbox's own traffic, as in RealTraffic, while other users try to make it lose or misname
// the flows.
class FlowOwner : public SystemTest {
protected:
    FlowOwner() { AddTestHost(); }

    void startService() { start(true, policyWithAllFields(), Daemon::SERVICE); }

    static std::string sha256Of(const std::string& path) { return Shell("sha256sum " + path).substr(0, 64); }
};

// The only UDP socket of the daemon's at the feed's port is the port itself, for root's feeds, and that stays empty:
// another user who uses up the machine's UDP memory cannot make the daemon drop the reports of its own collector.
TEST_F(FlowOwner, TheCollectorsReportsTakeNoUdpMemory) {
    constexpr size_t kConnections = 3000;
    startService();
    std::atomic<bool> burstOver = false;
    std::set<std::string> seen;
    std::thread watch([&] {
        while (!burstOver) {
            for (const std::string& socket : feedSocketsOf(m_daemon->Pid())) {
                seen.insert(socket);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    ConnectionBurst(80, kConnections);
    EXPECT_TRUE(m_collector.WaitForFlows(kConnections, 60s));
    burstOver = true;
    watch.join();
    EXPECT_EQ(seen, std::set<std::string>{"0100007F:0808 00000000:0000 0"});
    EXPECT_EQ(m_collector.Flows().size(), kConnections);
}

// A program named like another connects, and at once begins that other program, while a child of the first sends on
// the socket. Each record must describe the program that made the socket, never the one that the pid runs later.
TEST_F(FlowOwner, AFlowIsNeverGivenTheProgramThatItsProcessBeginsAfterItsConnect) {
    constexpr size_t kRuns = 5;
    constexpr size_t kSent = 1000;
    const std::string folder = "/run/sandbox/" + std::to_string(kNobody);
    std::filesystem::create_directories(folder);
    const std::string impostor = folder + "/sleep";
    std::filesystem::copy_file("/bin/bash", impostor, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(impostor.c_str(), 0755), 0);
    const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
    startService();
    const UniqueFd listener = ServerSocket(SOCK_STREAM, kTestHostIPv4, 80);
    for (size_t run = 0; run < kRuns; ++run) {
        ChildProcess program({impostor, "-c",
                              "exec 3<>/dev/tcp/" + std::string(kTestHostIPv4) + "/80; { printf '%" +
                                  std::to_string(kSent) + "s' '' >&3; } & exec " + sleep + " 0.2"},
                             kNobody);
        const UniqueFd connection = Accept(listener);
        std::string received(kSent, '\0');
        for (size_t taken = 0; taken < kSent;) {
            const ssize_t size = read(connection.Get(), received.data() + taken, kSent - taken);
            ASSERT_GT(size, 0);
            taken += size;
        }
        ASSERT_EQ(program.Wait(), 0);
    }
    ASSERT_TRUE(m_collector.WaitForFlows(kRuns));

    const std::string hash = sha256Of(sleep);
    const std::string zeroHash(64, '0');
    for (const IpfixRecord& record : m_collector.Flows()) {
        EXPECT_EQ(record["processName"], "sleep");
        EXPECT_THAT(record["processPath"], AnyOf(Eq("Unknown"), Eq(impostor)));
        EXPECT_THAT(record["processHash"], AnyOf(Eq(zeroHash), Eq(sha256Of(impostor))));
        EXPECT_THAT(record["processHash"], Not(Eq(hash)));
        EXPECT_THAT(record["processUser"], EndsWith("\\nobody"));
        EXPECT_EQ(record.Number("bytesOut"), kSent);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
