#include "support/PidNamespace.h"
#include "system/SystemTest.h"

namespace {

using testing::EndsWith;

// The daemon and the programs that it observes share a pid namespace of the test's own, where a pid is given again.
class PidReuse : public SystemTest {
protected:
    IpfixRecord reportOf(const ChildProcess& program, uint16_t port) {
        m_feed.Send(MakeFlowDatagram(PidNamespace::PidInside(program.Pid()), kLocalIPv4, port));
        return waitForFlow(port);
    }

    PidNamespace m_pids;
};

TEST_F(PidReuse, TheSecondProcessOfAPidIsReportedWithItsOwnUserAndArguments) {
    start(true, policyWithAllFields(), Daemon::CONSOLE, PidNamespace::OwnProcLauncher());
    pid_t pid = 0;
    {
        const ChildProcess first({"sleep", "600"});
        pid = PidNamespace::PidInside(first.Pid());
        const IpfixRecord record = reportOf(first, 1);
        EXPECT_THAT(record["processUser"], EndsWith("\\root"));
        EXPECT_EQ(record["processArgs"], "600");
    }
    m_pids.GiveNext(pid);
    const ChildProcess second({"sleep", "601"}, kNobody);
    ASSERT_EQ(PidNamespace::PidInside(second.Pid()), pid) << "the pid was not given again";

    const IpfixRecord record = reportOf(second, 2);
    EXPECT_EQ(record.Number("pid"), static_cast<uint64_t>(pid));
    EXPECT_THAT(record["processUser"], EndsWith("\\nobody"));
    EXPECT_EQ(record["processUserType"], "1");
    EXPECT_EQ(record["processArgs"], "601");
}

} // namespace
