#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>

#include "Agent/ContainerManager.h"
#include "Agent/FlowPolicies.h"
#include "Agent/PYXFlowObject.h"
#include "Common/NetworkInterfaceManager.h"
#include "Common/PYXProfile.h"
#include "Common/UserInfo.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/Users.h"

namespace {

using testing::ElementsAre;

constexpr uid_t kWithoutAccount = 7004;

const std::vector<uint32_t> kTextIds{12333, 12338, 12339, 12340, 12342, 12344, 12345, 12367, 12368, 12369, 12370};

std::string hashOf(const std::string& path) {
    return LVRuntime::Utils::EncodeHexToByte(Shell("sha256sum <" + path).substr(0, 64));
}

std::string ownPath() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::unique_ptr<PYXFlowObject> processRecord(uint32_t pid) {
    auto record = std::make_unique<PYXFlowObject>(PYX_PID_INFO{.pid = pid});
    record->PopulateDetails();
    return record;
}

uint32_t endedPid() {
    ChildProcess child({"true"});
    child.Wait();
    return child.Pid();
}

// For the profile and the providers alike.
void usePolicy(const std::vector<uint32_t>& ids, FIELD_ACTION action, POLICY_MODE mode = POLICY_EXCLUDE_LISTED) {
    FieldActions fields;
    for (const uint32_t id : ids) {
        fields[id] = action;
    }
    g_profilePolicy.Assign(fields, mode);
    g_mergedPolicy.Merge(g_profilePolicy, g_profilePolicy);
}

void loadProfile(const std::string& elements) {
    WriteProfile(Element("CollectorConfiguration", Element("CollectorIP", "192.0.2.2") + Element("Port", "2055")) +
                 elements);
    ASSERT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
}

// From here on, touching a file or the network kills the calling process.
void forbidLookups() {
    std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    std::vector<uint32_t> calls{SYS_openat, SYS_readlinkat, SYS_newfstatat, SYS_statx, SYS_socket, SYS_uname};
#ifdef SYS_readlink
    calls.push_back(SYS_readlink);
#endif
    for (const uint32_t call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ, call, 0, 1));
        program.push_back(BPF_STMT(BPF_RET, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<uint16_t>(program.size()), program.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::abort();
    }
}

class Flow : public testing::Test {
protected:
    Flow() {
        Shell("echo box >/proc/sys/kernel/hostname");
        WriteFile("/etc/resolv.conf", "domain corp.example\n");
        AddTestHost();
        usePolicy({}, FIELD_EXCLUDE);
    }
    ~Flow() override { CNetworkInterfaceManager::GetInstance().Stop(); }

    void startInventory() { ASSERT_EQ(CNetworkInterfaceManager::GetInstance().Start(m_interfaces), LV_SUCCESS); }

    InterfaceQueue m_interfaces{100};
    ChildProcess m_child{{"/usr/bin/sleep", "60", "1m"}, kNobody};
    APP_FLOW m_datagram = MakeFlowDatagram(m_child.Pid());
};

TEST_F(Flow, IsTheSameWithAndWithoutAProcessRecord) {
    startInventory();
    AddAccount("ann", 7001, "ann");
    ActivateSession(7001);
    std::strcpy(m_datagram.destinationHost, "xn--bcher-kva.example");

    const PYXFlowObject flow(m_datagram, nullptr);
    EXPECT_EQ(flow.flowId, 1U);
    EXPECT_EQ(std::tie(flow.startSeconds, flow.endSeconds, flow.startMilliseconds, flow.endMilliseconds),
              std::tuple(1'700'000'000U, 1'700'000'002U, 1'700'000'000'250U, 1'700'000'002'750U));
    EXPECT_EQ(std::tie(flow.protocol, flow.bytesIn, flow.bytesOut), std::tuple(6, 100U, 200U));
    EXPECT_EQ(std::tie(flow.processName, flow.processPath, flow.processArgs, flow.processUser, flow.processUserType),
              std::tuple("sleep", "/usr/bin/sleep", "60 1m", "box\\nobody", 1));
    EXPECT_EQ(flow.processHash, hashOf("/usr/bin/sleep"));
    EXPECT_EQ(std::tie(flow.parentPid, flow.parentName, flow.parentPath, flow.parentUser),
              std::tuple(static_cast<uint32_t>(getpid()), "Agent_tests", ownPath(), "box\\root"));
    EXPECT_EQ(flow.parentHash, hashOf(ownPath()));
    EXPECT_EQ(std::tie(flow.loggedInUser, flow.loggedInUserType), std::tuple("box\\ann", 1));
    EXPECT_EQ(std::tie(flow.dnsSuffix, flow.destinationHost), std::tuple("corp.example", "bücher.example"));
    EXPECT_NE(flow.interfaceId, 0U);

    const PYXFlowObject known(m_datagram, processRecord(m_child.Pid()).get());
    EXPECT_TRUE(known == flow) << known.ToString();
    EXPECT_EQ(known.flowId, 2U);
    EXPECT_TRUE(PYXFlowObject(m_datagram, processRecord(getpid()).get()) == flow) << "with another pid's record";
}

TEST_F(Flow, SourceIsTheSideThatBeganAndMappedAddressesBecomeIPv4) {
    startInventory();
    const struct {
        const char* local;
        const char* remote;
        uint8_t initiator;
        std::string expected;
    } cases[] = {
        {"192.0.2.1", "1.2.3.4", 0, "192.0.2.1 1000 > 1.2.3.4 2000 v4 out corp.example eth0"},
        {"192.0.2.1", "1.2.3.4", 1, "1.2.3.4 2000 > 192.0.2.1 1000 v4 in Unknown eth0"},
        {"2001:db8::1", "2001:db8::9", 2, "2001:db8::1 1000 > 2001:db8::9 2000 v6 out corp.example eth0"},
        {"::ffff:192.0.2.1", "::ffff:1.2.3.4", 0, "192.0.2.1 1000 > 1.2.3.4 2000 v4 out corp.example eth0"},
        {"::ffff:192.0.2.1", "::", 1, "0.0.0.0 2000 > 192.0.2.1 1000 v4 in Unknown eth0"},
        {"::ffff:192.0.2.9", "::ffff:1.2.3.4", 0, "::ffff:192.0.2.9 1000 > ::ffff:1.2.3.4 2000 v6 out Unknown none"},
    };
    for (const auto& [local, remote, initiator, expected] : cases) {
        APP_FLOW datagram = MakeFlowDatagram(m_child.Pid(), local, 1000, remote, 2000);
        datagram.initiator = initiator;
        const PYXFlowObject flow(datagram, nullptr);
        EXPECT_EQ(flow.sourceAddress + " " + std::to_string(flow.sourcePort) + " > " + flow.destinationAddress + " " +
                      std::to_string(flow.destinationPort) + (flow.isIPv6 == 1 ? " v6" : " v4") +
                      (flow.direction == 1 ? " out " : " in ") + flow.dnsSuffix +
                      (flow.interfaceId != 0 ? " eth0" : " none"),
                  expected);
    }
}

TEST_F(Flow, DatagramsFactsGoFirstAndEndWithTheirFields) {
    std::memset(m_datagram.destinationHost, 'h', sizeof m_datagram.destinationHost);
    std::memset(&m_datagram.process, 'p', sizeof m_datagram.process);
    SetName(m_datagram.parent, "launcher");
    m_datagram.parent.hash[31] = 1;
    const auto process = processRecord(m_child.Pid());
    const PYXFlowObject flow(m_datagram, process.get());
    EXPECT_EQ(flow.destinationHost, std::string(256, 'h'));
    EXPECT_EQ(std::tie(flow.processName, flow.processHash), std::tuple(std::string(292, 'p'), std::string(32, 'p')));
    EXPECT_EQ(std::tie(flow.parentName, flow.parentHash), std::tuple("launcher", std::string(31, '\0') + '\1'));

    const LogCapture log;
    std::strcpy(m_datagram.destinationHost, "www.xn--!.example");
    EXPECT_EQ(PYXFlowObject(m_datagram, process.get()).destinationHost, "www.xn--!.example");
    EXPECT_TRUE(log.Has("IDNUtils::DecodeIDN failed for domain name www.xn--!.example ["));
}

TEST_F(Flow, LongPathsAndArgumentsAreCutAndNoArgumentsStayEmpty) {
    const std::string path = SleepWithALongPath();
    const std::string argument = "60." + std::string(100'000, '0');
    const auto record = processRecord(ChildProcess({path, argument}).Pid());
    EXPECT_EQ(std::tie(record->processName, record->processFullPath, record->processPath, record->processArgs),
              std::tuple("sleep", path, path.substr(0, 1024), argument.substr(0, 1024)));
    EXPECT_LT(record->processFullArgs.capacity(), 10'000U);
    // A character that would not fit whole is left out: "-c read line " and 1010 letters leave one byte for it.
    const auto shell =
        processRecord(ChildProcess({"sh", "-c", "read line", std::string(1010, 'a') + "\xC3\xA9"}).Pid());
    EXPECT_EQ(shell->processArgs, "-c read line " + std::string(1010, 'a'));

    const auto plain = processRecord(ChildProcess({"cat"}).Pid());
    EXPECT_EQ(std::tie(plain->processFullArgs, plain->processArgs), std::tuple("PYX_PROCESS_ARGS_EMPTY", ""));
}

TEST_F(Flow, OfAnEndedProcessHasTheCollectorsNameAndItsLivingParent) {
    APP_FLOW datagram = MakeFlowDatagram(endedPid());
    PYXFlowObject process(PYX_PID_INFO{.pid = datagram.pid});
    EXPECT_EQ(process.PopulateDetails(), LV_PARTIAL_SUCCESS);
    const PYXFlowObject bare(datagram, &process);
    for (const uint32_t id : {12338, 12339, 12340, 12342, 12345, 12367, 12368, 12369, 12370}) {
        bool isText = false;
        EXPECT_EQ(bare.GetFieldText(id, isText), "Unknown") << id;
    }
    EXPECT_EQ(std::tie(bare.processHash, bare.parentHash, bare.parentPid, bare.loggedInUser, bare.processUserType),
              std::tuple(kZeroHash, kZeroHash, UINT32_MAX, "<none>", 0));

    SetName(datagram.process, "curl");
    datagram.parentPid = m_child.Pid();
    const PYXFlowObject flow(datagram, &process);
    EXPECT_EQ(std::tie(flow.processName, flow.processPath), std::tuple("curl", "Unknown"));
    EXPECT_EQ(std::tie(flow.parentName, flow.parentArgs, flow.parentUser, flow.parentUserType, flow.parentHash),
              std::tuple("sleep", "60 1m", "box\\nobody", 1, hashOf("/usr/bin/sleep")));
}

TEST_F(Flow, OfAKnownProcessLooksNothingUpEvenIfNothingWasFound) {
    const ChildProcess ownerless({"cat"}, kWithoutAccount);
    APP_FLOW orphan = MakeFlowDatagram(endedPid());
    orphan.parentPid = endedPid();
    for (const APP_FLOW& datagram :
         {m_datagram, MakeFlowDatagram(ownerless.Pid()), MakeFlowDatagram(endedPid()), orphan}) {
        const auto process = processRecord(datagram.pid);
        const PYXFlowObject first(datagram, process.get());
        const auto buildAnother = [&] {
            forbidLookups();
            PYXFlowObject next(datagram, process.get());
            syscall(SYS_exit_group, next.ApplyDataCollectionPolicy() && next == first ? 0 : 1);
        };
        EXPECT_EXIT(buildAnother(), testing::ExitedWithCode(0), "") << first.ToString();
    }
}

TEST_F(Flow, OfAProcessFromBeforeTheLoginGetsTheConsoleUser) {
    const auto process = processRecord(1);
    m_datagram.pid = 1;
    EXPECT_EQ(PYXFlowObject(m_datagram, process.get()).loggedInUser, "<none>");
    ActivateSession(kNobody);
    CUserInfo::GetInstance().SetRefreshNeeded();
    const PYXFlowObject flow(m_datagram, process.get());
    EXPECT_EQ(std::tie(flow.loggedInUser, flow.loggedInUserType), std::tuple("box\\nobody", 1));
}

TEST_F(Flow, ExcludedFieldsStayExcluded) {
    ActivateSession(kNobody);
    const auto process = processRecord(m_child.Pid());
    process->moduleNames = process->moduleHashes = {"module"};
    usePolicy({12340}, FIELD_INCLUDE, POLICY_INCLUDE_LISTED);
    PYXFlowObject expected("-", 0, false, kLocalIPv4, 40000, kTestHostIPv4, 443, 6, 1'700'000'000, 1'700'000'002, 0, 0,
                           0, 0);
    expected.parentPid = 0;
    expected.direction = 1;
    expected.processName = "sleep"; // Found by the pid, though that is excluded.
    expected.processPath = expected.processArgs = expected.loggedInUser = expected.dnsSuffix = "-";
    expected.parentName = expected.parentPath = expected.parentArgs = expected.parentUser = "-";
    expected.destinationHost = "-";
    expected.processHash = expected.parentHash = kZeroHash;
    for (PYXFlowObject* known : std::initializer_list<PYXFlowObject*>{process.get(), nullptr}) {
        const PYXFlowObject flow(m_datagram, known);
        EXPECT_TRUE(flow == expected) << flow.ToString();
    }

    usePolicy({12333, 12340, 12367, 12352, 12353}, FIELD_EXCLUDE);
    const PYXFlowObject flow(m_datagram, nullptr);
    EXPECT_EQ(std::tie(flow.loggedInUser, flow.loggedInUserType), std::tuple("-", 1));
    EXPECT_EQ(std::tie(flow.processFullPath, flow.processFullArgs), std::tuple("-", "60 1m"));
    EXPECT_EQ(flow.processHash, process->processHash);

    usePolicy({}, FIELD_INCLUDE, POLICY_INCLUDE_LISTED);
    EXPECT_EQ(PYXFlowObject(m_datagram, nullptr).processName, "sleep") << "an empty list changes nothing";
}

TEST_F(Flow, AnonymisesExactlyTheListedField) {
    const PYXFlowObject clear(m_datagram, nullptr);
    for (const uint32_t listed : kTextIds) {
        usePolicy({listed, 12341}, FIELD_ANONYMISE);
        PYXFlowObject flow(m_datagram, nullptr);
        ASSERT_TRUE(flow.ApplyDataCollectionPolicy());
        for (const uint32_t id : kTextIds) {
            bool isText = false;
            std::string expected = clear.GetFieldText(id, isText);
            if (id == listed) {
                CDataCollectionPolicy::AnonymiseValue(expected);
            }
            EXPECT_EQ(flow.GetFieldText(id, isText), expected) << id << " with " << listed;
        }
        EXPECT_EQ(flow.processHash, clear.processHash);
        EXPECT_EQ(flow.processFullPath + flow.processFullArgs + flow.parentFullPath + flow.parentFullArgs, "");
    }

    PYXFlowObject flow;
    flow.sessions = {{1, 7, "bob"}};
    usePolicy({12373}, FIELD_ANONYMISE);
    flow.ApplyDataCollectionPolicy();
    EXPECT_EQ(flow.sessions.at(0).user.size(), 64U);
    usePolicy({12373}, FIELD_EXCLUDE);
    flow.ApplyDataCollectionPolicy();
    EXPECT_TRUE(flow.sessions.empty());
}

TEST_F(Flow, PatternIsMatchedBeforeFieldsAreExcluded) {
    usePolicy({12340}, FIELD_EXCLUDE);
    for (const auto& [pattern, matches] : {std::pair{"192.0.2.2;SLEEP;box", true}, {"/usr/bin", false}}) {
        loadProfile(Element("Pattern", pattern));
        const LogCapture log;
        const PYXFlowObject flow(m_datagram, nullptr);
        EXPECT_EQ(flow.tracked, matches);
        EXPECT_EQ(log.Has("Tracking flow with id: " + std::to_string(flow.flowId)), matches);
        EXPECT_EQ(flow.processName, "-");
    }
}

TEST_F(Flow, FilterSeesWhatOnlyTheProfileExcludes) {
    const std::string rule =
        Element("FilterType", "ignore") + Element("Equals", Element("Field", "12340") + Element("Value", "sleep"));
    loadProfile(
        Element("DataCollectionPolicy",
                Element("Policy", Element("NetworkType", "untrusted") + Element("Type", "exclude") +
                                      Element("Fields", "12340") + Element("FlowFilterRules", Element("Rule", rule)))));
    CPYXTND::GetInstance().OnTrustedStateChange(TND_UNTRUSTED);
    UpdateProfilePolicy();
    PYXFlowObject rejected(m_datagram, nullptr);
    EXPECT_FALSE(rejected.ApplyDataCollectionPolicy());
    EXPECT_EQ(rejected.processName, "sleep");

    PYXFlowObject kept(MakeFlowDatagram(getpid()), nullptr);
    EXPECT_TRUE(kept.ApplyDataCollectionPolicy());
    EXPECT_EQ(std::tie(kept.processName, kept.processPath), std::tuple("-", ownPath()));
}

TEST_F(Flow, ListsAtMostTwentyModulesOfAContainerThatCollectsThem) {
    ContainerManager& manager = ContainerManager::GetInstance();
    EXPECT_TRUE(manager.IsContainer("JAVAWS"));
    EXPECT_FALSE(manager.IsContainer("/usr/bin/javac"));

    const std::string java = ScratchPath("java");
    std::filesystem::copy_file("/bin/bash", java);
    ChildProcess child({java, "-c",
                        "cd " + ScratchPath("") + "; echo code >A.JAR; exec 3<A.JAR 4>notes.jars; " +
                            "for n in {1..24}; do exec {fd}>$n.jar; done; echo ready; read"});
    ASSERT_TRUE(child.Output().WaitFor("ready"));
    EXPECT_TRUE(processRecord(child.Pid())->moduleNames.empty());

    static const struct : CJavaContainer {
        bool IsModuleCollectionEnabled() const override { return true; }
    } collecting{};
    const LogCapture log;
    manager.RegisterContainer(collecting);
    EXPECT_EQ(log.Count("java container already exists"), 1U);
    const auto process = processRecord(child.Pid());
    const PYXFlowObject flow(MakeFlowDatagram(child.Pid()), process.get());
    ASSERT_EQ(flow.moduleNames.size(), 20U);
    ASSERT_EQ(flow.moduleHashes.size(), 20U);
    EXPECT_THAT(std::span(flow.moduleNames).first(2), ElementsAre("A.JAR", "1.jar"));
    EXPECT_EQ(flow.moduleHashes[0], hashOf(ScratchPath("A.JAR")));
}

} // namespace
