#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Agent/ContextManager/NetworkAppsContextProviderService/NetworkAppsContextProviderService.h"
#include "Agent/ContextManager/PYXContextManager.h"
#include "Agent/PYXFlowObject.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace {

const sockaddr_un kAddress{AF_UNIX, "/opt/kavex/wardline/context-4-32557.sock"};
const auto* const kName = reinterpret_cast<const sockaddr*>(&kAddress);

std::string words(const std::vector<uint32_t>& values) {
    return {reinterpret_cast<const char*>(values.data()), values.size() * 4};
}

std::string announcement(uint32_t pid, const std::string& name) {
    return words({3, 2002, static_cast<uint32_t>(5 + name.size()), 1, pid}) + name + '\0';
}

const std::string kSubscribe = words({3, 1, 8, 1, 5, 0});
const std::string kResetRequest = words({3, 3000, 0, 1});
const std::string kReset = words({3, 3001, 0, 1});
const std::string kClosed = "closed";

struct Peer {
    explicit Peer(const std::string& firstMessage = kSubscribe, uid_t user = 0) {
        const timeval limit{20, 0};
        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The plain system call changes this thread's user only, and not the provider's.
        syscall(SYS_setresuid, -1, user, -1);
        connected = connect(fd.Get(), kName, sizeof kAddress) == 0;
        syscall(SYS_setresuid, -1, 0, -1);
        Send(firstMessage);
    }

    void Send(const std::string& packet) const { send(fd.Get(), packet.data(), packet.size(), MSG_NOSIGNAL); }

    std::string Receive() const {
        std::string packet(8192, '\0');
        const ssize_t size = recv(fd.Get(), packet.data(), packet.size(), 0);
        if (size > 0) {
            return packet.substr(0, size);
        }
        return size == 0 || errno == ECONNRESET ? kClosed : "nothing";
    }

    UniqueFd fd{socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)};
    bool connected = false;
};

struct ContextManager : testing::Test {
    void SetUp() override { ASSERT_EQ(status, LV_SUCCESS); }

    void Flow(uint32_t pid, const std::string& name) {
        const auto flow = std::make_shared<PYXFlowObject>();
        flow->pid = pid;
        flow->processName = name;
        manager->OnFlow(flow);
    }

    bool OwnerIsTold() { return changed.TimedWait(std::chrono::steady_clock::now() + 20s); }

    LogCapture log;
    boost_ext::condition_event changed;
    LV_STATUSCODE status = LV_FAILURE;
    std::optional<CPYXContextManager> manager{std::in_place, changed, status};
};

TEST_F(ContextManager, AnnouncesEachProcessOnceUntilAskedAgain) {
    Flow(1, "unheard");
    const Peer peer;
    ASSERT_EQ(peer.Receive(), kReset);
    const std::string longName(2000, 'x');
    for (const auto& [pid, name] : {std::pair{7, "curl"}, {7, "curl"}, {8, "curl"}, {7, longName.c_str()}}) {
        Flow(pid, name);
    }
    EXPECT_EQ(peer.Receive(), announcement(7, "curl"));
    EXPECT_EQ(peer.Receive(), announcement(8, "curl"));
    EXPECT_EQ(peer.Receive(), announcement(7, longName));

    peer.Send(words({3, 2999, 0, 1}));
    peer.Send(kResetRequest);
    EXPECT_EQ(peer.Receive(), kReset);
    EXPECT_TRUE(log.Has("Invalid messsage received from subscriber"));
    Flow(8, "curl");
    EXPECT_EQ(peer.Receive(), announcement(8, "curl"));

    manager.reset();
    EXPECT_EQ(peer.Receive(), kReset);
    EXPECT_EQ(peer.Receive(), kClosed);
    EXPECT_FALSE(std::filesystem::exists(kAddress.sun_path));
}

TEST_F(ContextManager, IsActiveFromTheFirstSubscriberToTheLast) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(manager->IsAnyProviderActive());
        EXPECT_TRUE(manager->GetRequiredFieldsPolicy().IsExcluded(FID_PROCESS_NAME));
        Peer first;
        ASSERT_TRUE(OwnerIsTold());
        EXPECT_TRUE(manager->IsAnyProviderActive());
        EXPECT_FALSE(manager->GetRequiredFieldsPolicy().IsExcluded(FID_PROCESS_NAME));
        EXPECT_EQ(manager->GetRequiredFieldsPolicy().GetFieldCount(), 1U);

        Peer second;
        EXPECT_EQ(second.Receive(), kReset);
        first.fd.Reset();
        EXPECT_EQ(second.Receive(), kReset);
        EXPECT_FALSE(changed.IsSignalled());
        Flow(7, "curl");
        EXPECT_EQ(second.Receive(), announcement(7, "curl"));
        second.fd.Reset();
        ASSERT_TRUE(OwnerIsTold());
    }
}

TEST_F(ContextManager, RefusesAnotherUserEvenIfTheSocketFileLetsThemIn) {
    EXPECT_FALSE(Peer(kSubscribe, kNobody).connected);
    ASSERT_EQ(chmod(kAddress.sun_path, 0666), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Peer stranger(kSubscribe, kNobody);
        ASSERT_TRUE(stranger.connected);
        EXPECT_EQ(stranger.Receive(), kClosed);
    }
    EXPECT_FALSE(changed.IsSignalled());
    EXPECT_EQ(log.Count("Refused"), 1U);
}

TEST_F(ContextManager, RefusesBadSubscriptionsAndASixthPeer) {
    for (const std::string& message :
         {words({3, 1, 8, 1, 6, 0}), words({3, 1, 8, 1, 5, 1}), words({2, 1, 8, 1, 5, 0}), words({3, 1, 9, 1, 5, 0}),
          words({3, 1, 4, 1, 5}), words({3, 3000, 8, 1, 5, 0}), words({3})}) {
        EXPECT_EQ(Peer(message).Receive(), kClosed);
    }
    EXPECT_FALSE(changed.IsSignalled());

    const Peer peers[5];
    EXPECT_EQ(peers[4].Receive(), kReset);
    EXPECT_EQ(Peer().Receive(), kClosed);
}

TEST_F(ContextManager, CutsOffAPeerThatDoesNotReadAndNeverHoldsUpAFlow) {
    const Peer peer;
    ASSERT_TRUE(OwnerIsTold());
    uint32_t pid = 0;
    ASSERT_TRUE(WaitUntil([&] {
        Flow(++pid, std::string(8000, 'x'));
        Flow(++pid, std::string(8000, 'x'));
        return !manager->IsAnyProviderActive();
    }));
    EXPECT_TRUE(log.Has("Unable to insert data into the tuple queue as - Q is full."));
    EXPECT_TRUE(log.Has("Unable to send the message to all the peers"));
}

TEST_F(ContextManager, StartsAfreshWhenTheListIsFull) {
    constexpr uint32_t kLimit = CNetworkAppsContextProviderService::kMaxSentApps;
    constexpr uint32_t kBurst = 64;
    const Peer peer;
    ASSERT_EQ(peer.Receive(), kReset);
    for (uint32_t first = 0; first < kLimit; first += kBurst) {
        for (uint32_t pid = first; pid < first + kBurst; ++pid) {
            Flow(pid, "a");
        }
        for (uint32_t pid = first; pid < first + kBurst; ++pid) {
            ASSERT_EQ(peer.Receive(), announcement(pid, "a"));
        }
    }
    Flow(kLimit, "a");
    EXPECT_EQ(peer.Receive(), kReset);
    EXPECT_EQ(peer.Receive(), announcement(kLimit, "a"));
}

TEST_F(ContextManager, TakesOverAStaleSocketButNotALiveOne) {
    EXPECT_FALSE(CPYXContextManager(changed, status).IsAnyProviderActive());
    EXPECT_EQ(status, LV_FAILURE);
    EXPECT_TRUE(log.Has("Context provider's initialization failed"));
    EXPECT_EQ(Peer().Receive(), kReset);

    manager.reset();
    ASSERT_EQ(bind(UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET, 0)).Get(), kName, sizeof kAddress), 0);
    manager.emplace(changed, status);
    EXPECT_EQ(status, LV_SUCCESS);
    EXPECT_EQ(Peer().Receive(), kReset);
}

} // namespace
