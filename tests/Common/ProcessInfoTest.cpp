#include <sys/mount.h>

#include <csignal>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>

#include "Common/UserInfo.h"
#include "Common/unix/ProcessIdentity.h"
#include "Common/unix/ProcessInfo.h"
#include "Platform/Runtime/Utils.h"
#include "Platform/System/ConsoleUser.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/Users.h"
#include "support/Wait.h"

namespace {

using User = std::pair<std::string, uint16_t>;

// The text that an operation gives, or "failed".
std::string textOf(auto operation, pid_t pid) {
    std::string text;
    CProcessInfo process(pid);
    return (process.*operation)(text) == LV_SUCCESS ? text : "failed";
}

User ownerOf(pid_t pid) {
    User user;
    const LV_STATUSCODE status = CProcessInfo(pid).GetUserInfo(user.first, user.second);
    EXPECT_EQ(status, user.first.empty() ? LV_NOT_FOUND : LV_SUCCESS);
    return user;
}

User loggedInFor(pid_t pid) {
    User user;
    const LV_STATUSCODE status = CUserInfo::GetInstance().GetUserName(pid, user.first, user.second);
    EXPECT_EQ(status, user.first.empty() ? LV_NOT_FOUND : LV_SUCCESS);
    return user;
}

// The pid that a shell has printed.
pid_t printedPid(ChildProcess& shell) {
    EXPECT_TRUE(shell.Output().WaitFor("\n"));
    return std::stoi(shell.Output().Text());
}

class ProcessInfo : public testing::Test {
protected:
    ProcessInfo() { Shell("echo box >/proc/sys/kernel/hostname"); }
};

TEST_F(ProcessInfo, DescribesAProcessWhoseExecutableWasReplacedUntilItEnds) {
    // The name would mislead a careless reader of the process table.
    const std::string path = ScratchPath("a) b\nPPid:\t7");
    std::filesystem::copy_file("/bin/sleep", path);
    const std::string hash = LVRuntime::Utils::EncodeHexToByte(Shell("sha256sum </bin/sleep").substr(0, 64));
    ChildProcess child({path, "60", "1m"});
    ReplaceFile(path, "the next version");

    CProcessInfo process(child.Pid());
    uint32_t parent = 0;
    EXPECT_EQ(process.GetParentPid(parent), LV_SUCCESS);
    EXPECT_EQ(parent, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(textOf(&CProcessInfo::GetPath, child.Pid()), path + " (deleted)");
    EXPECT_EQ(textOf(&CProcessInfo::GetArguments, child.Pid()), "60 1m");
    EXPECT_EQ(textOf(&CProcessInfo::GetSHA256, child.Pid()), hash);
    EXPECT_EQ(textOf(&CProcessInfo::GetParentPath, child.Pid()), std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(process.MatchesSHA256(hash));
    EXPECT_FALSE(process.MatchesSHA256(hash.substr(0, 31)));
    EXPECT_FALSE(CProcessInfo(getpid()).MatchesSHA256(hash));
    EXPECT_FALSE(process.IsTerminated());

    child.Signal(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return process.IsTerminated(); }));
    EXPECT_EQ(textOf(&CProcessInfo::GetArguments, child.Pid()), "failed") << "as a zombie";
    child.Wait();
    EXPECT_FALSE(process.MatchesSHA256(hash));
    EXPECT_EQ(textOf(&CProcessInfo::GetSHA256, child.Pid()), "failed");
    EXPECT_EQ(textOf(&CProcessInfo::GetParentPath, child.Pid()), "failed");
    EXPECT_EQ(ownerOf(child.Pid()), User());
}

TEST_F(ProcessInfo, KeepsANameThatOnlyLooksDeleted) {
    const std::string path = ScratchPath("cat (deleted)");
    std::filesystem::copy_file("/bin/cat", path);
    const ChildProcess child({path});
    EXPECT_EQ(textOf(&CProcessInfo::GetPath, child.Pid()), path);
    EXPECT_EQ(textOf(&CProcessInfo::GetArguments, child.Pid()), "");
}

TEST_F(ProcessInfo, IdentityLastsThroughAnExecAndANewListingUntilTheProcessIsGone) {
    // The name would mislead a careless reader of the process table.
    const std::string path = ScratchPath("x) 1 2 3 4 5 6");
    std::filesystem::copy_file("/bin/sleep", path);
    ChildProcess child({"sh", "-c", "kill -STOP $$; exec \"$0\" 60", path});
    std::optional<ProcessIdentity> identity = ProcessIdentity::OfPid(child.Pid());
    ASSERT_TRUE(identity);
    EXPECT_GE(identity->StartTime(), ProcessIdentity::OfPid(getpid()).value().StartTime());
    ASSERT_TRUE(WaitUntil([&] {
        child.Signal(SIGCONT);
        return textOf(&CProcessInfo::GetPath, child.Pid()) == path;
    }));
    EXPECT_EQ(ProcessIdentity::OfPid(child.Pid()), identity);
    EXPECT_EQ(identity->FindHolder(), ProcessIdentity::HOLDER_SAME_PROCESS);

    // A second process table lists every process afresh.
    ASSERT_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
    EXPECT_EQ(identity->FindHolder(), ProcessIdentity::HOLDER_SAME_PROCESS);
    child.Signal(SIGKILL);
    child.Wait();
    EXPECT_EQ(identity->FindHolder(), ProcessIdentity::HOLDER_NONE);
    EXPECT_EQ(ProcessIdentity::OfPid(child.Pid()), std::nullopt);
}

TEST_F(ProcessInfo, PidZeroIsTheKernel) {
    EXPECT_EQ(textOf(&CProcessInfo::GetPath, 0), "kernel_task");
    EXPECT_EQ(textOf(&CProcessInfo::GetParentPath, 0), "kernel_task");
    EXPECT_EQ(textOf(&CProcessInfo::GetSHA256, 0), std::string(32, '\0'));
    EXPECT_EQ(ownerOf(0), User("box\\root", 4));
}

TEST_F(ProcessInfo, OwnerCarriesItsDomainAndAccountType) {
    AddAccount("ann", 7001, "CORP\\domain users");
    AddAccount("bob", 7002, "CORP\\Staff");
    // Too long for the first buffer that the group database is offered.
    WriteFile("/etc/group", "BIG\\Domain Users:x:7003:" + std::string(5000, 'm') + "\n" + ReadFile("/etc/group"));
    AddAccount("cy", 7003, "cy");
    Shell("sed -i /^cy:/d /etc/group");
    const std::pair<uid_t, User> cases[] = {
        {7001, {"CORP\\ann", 0x8001}}, {7002, {"box\\bob", 1}}, {7003, {"BIG\\cy", 0x8001}}, {7004, {}}};
    for (const auto& [uid, expected] : cases) {
        EXPECT_EQ(ownerOf(ChildProcess({"cat"}, uid).Pid()), expected);
    }
}

TEST_F(ProcessInfo, RootBelowAnotherUserIsFlagged) {
    ChildProcess shell(
        {"setpriv", "--euid=65534", "sh", "-pc", "setpriv --euid=0 sh -c 'sleep 60 & echo $!; wait'; :"});
    EXPECT_EQ(ownerOf(printedPid(shell)), User("box\\root", 0x2004));
    EXPECT_EQ(ownerOf(shell.Pid()), User("box\\nobody", 1));
    EXPECT_EQ(ownerOf(1), User("box\\root", 4));
}

TEST_F(ProcessInfo, ConsoleUserIsLookedUpAgainOnlyWhenAskedTo) {
    AddAccount("ann", 7001, "CORP\\Domain Users");
    User previous;
    EXPECT_EQ(loggedInFor(0), previous) << "without a seat";
    const std::tuple<uid_t, std::string, User> cases[] = {{7001, "user", {"CORP\\ann", 0x8001}},
                                                          {kNobody, "greeter", {}},
                                                          {0, "user", {"box\\root", 4}},
                                                          {7004, "user", {"Unknown\\7004", 1}}};
    for (const auto& [uid, sessionClass, expected] : cases) {
        ActivateSession(uid, sessionClass);
        EXPECT_EQ(loggedInFor(1), previous);
        CUserInfo::GetInstance().SetRefreshNeeded();
        EXPECT_EQ(loggedInFor(1), expected);
        previous = expected;
    }
    ReplaceFile("/run/systemd/seats/seat0", "IS_SEAT0=1\n");
    CUserInfo::GetInstance().SetRefreshNeeded();
    EXPECT_EQ(loggedInFor(1), User()) << "without an active session";
}

TEST_F(ProcessInfo, SshLoginGoesBeforeTheConsoleUser) {
    ActivateSession(0);
    ASSERT_EQ(mount("tmpfs", "/usr/sbin", "tmpfs", 0, nullptr), 0);
    std::filesystem::copy_file("/bin/sh", "/usr/sbin/sshd");
    ChildProcess sshd({"/usr/sbin/sshd", "-c", "/bin/sh -c 'sleep 60 & echo $!; wait'; :"}, kNobody);
    EXPECT_EQ(loggedInFor(printedPid(sshd)), User("box\\nobody", 1));
    EXPECT_EQ(loggedInFor(1), User("box\\root", 4));
}

TEST(ConsoleUserMonitor, ReportsEachChangeOnceAndStopsAtOnce) {
    int error = 0;
    EXPECT_FALSE(ConsoleUserMonitor(error).WaitForChange());
    EXPECT_EQ(error, ENOENT);

    ActivateSession(0);
    ConsoleUserMonitor monitor(error);
    ASSERT_EQ(error, 0);
    ActivateSession(kNobody);
    EXPECT_TRUE(monitor.WaitForChange());

    auto changed = std::async(std::launch::async, [&] { return monitor.WaitForChange(); });
    EXPECT_EQ(changed.wait_for(50ms), std::future_status::timeout);
    monitor.Stop();
    EXPECT_FALSE(changed.get());
}

} // namespace
