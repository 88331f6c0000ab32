#include <filesystem>

#include "support/Dns.h"
#include "support/Traffic.h"
#include "system/SystemTest.h"

namespace {

// U+FFFD, which stands for each ill-formed part of a text.
constexpr std::string_view kReplaced = "\xEF\xBF\xBD";

// A file name, a command line or a host name is whatever bytes somebody chose, but the elements that carry them are
// strings, and a strict collector refuses a message with a string that is not UTF-8, and every record in it. The
// collector's decoder here is strict.
class UserText : public SystemTest {
protected:
    UserText() { AddTestHost(); }

    IpfixRecord waitForFlowTo(uint64_t port, size_t count = 1) {
        const auto to = [port](const IpfixRecord& record) {
            return record.IsFlow() && record.Number("destinationTransportPort") == port;
        };
        EXPECT_TRUE(m_collector.WaitForRecords(to, count));
        return m_collector.Records(to).at(count - 1);
    }
};

TEST_F(UserText, AProgramsNameAndArgumentsArriveAsValidUtf8LiveAndFromTheCache) {
    const std::string program = ScratchPath("caf\xE9");
    std::filesystem::copy_file("/bin/bash", program);
    const std::string script = "exec 3<>/dev/tcp/192.0.2.2/80 && exec 3<&- && read";
    start(true, policyWithAllFields(), Daemon::SERVICE);
    const UniqueFd listener = ServerSocket(SOCK_STREAM, kTestHostIPv4, 80);
    // Each client lives on after its connection, so that it is looked up however long the daemon takes.
    const auto client = [&] {
        auto running =
            std::make_unique<ChildProcess>(std::vector<std::string>{program, "-c", script, "\xFF\xFE"}, kNobody);
        Accept(listener);
        return running;
    };

    const auto first = client();
    const IpfixRecord live = waitForFlowTo(80);
    const std::map<std::string, std::string> expected{
        {"pid", std::to_string(first->Pid())},
        {"processName", "caf" + std::string(kReplaced)},
        {"processPath", ScratchPath("caf" + std::string(kReplaced))},
        {"processArgs", "-c " + script + " " + std::string(kReplaced) + std::string(kReplaced)},
    };
    EXPECT_THAT(live.fields, testing::IsSupersetOf(expected));

    setTrusted(false);
    // The change of trust also brings a new interface record, which is sent or cached; the flow's row follows it.
    const auto interfaceSent = [&] {
        return !m_collector
                    .Records([&](const IpfixRecord& record) {
                        return record.IsInterface() && record["interfaceUid"] != live["interfaceUid"];
                    })
                    .empty();
    };
    ASSERT_TRUE(WaitUntil([&] { return interfaceSent() || CachedRows() == 1; }));
    const int64_t before = CachedRows();
    const auto second = client();
    ASSERT_TRUE(WaitUntil([&] { return CachedRows() == before + 1; }));
    setTrusted(true);
    const IpfixRecord cached = waitForFlowTo(80, 2);
    EXPECT_EQ(cached["pid"], std::to_string(second->Pid()));
    for (const char* name : {"processName", "processPath", "processArgs"}) {
        EXPECT_EQ(cached[name], live[name]) << name;
    }
}

// Each ill-formed byte would take three on the wire. A process and its parent with paths and arguments of such bytes,
// as long as a record keeps, must still fit a message and not be dropped as too large.
TEST_F(UserText, LongInvalidTextsOfAProcessAndItsParentStillFitAMessage) {
    std::string program = ScratchPath("");
    for (int level = 0; level < 4; ++level) {
        program += std::string(255, '\xE9') + "/";
    }
    std::filesystem::create_directories(program);
    std::filesystem::copy_file("/bin/bash", program += std::string(255, '\xFF'));
    const std::string junk(2000, '\xFE');
    start(true, policyWithAllFields(), Daemon::SERVICE);
    const UniqueFd listener = ServerSocket(SOCK_STREAM, kTestHostIPv4, 80);
    // The parent runs the child and waits for it, and both carry the junk in their arguments.
    const ChildProcess parent({program, "-c", R"("$1" -c "$2" "$0"; true)", junk, program,
                               "exec 3<>/dev/tcp/192.0.2.2/80 && exec 3<&- && read"},
                              kNobody);
    Accept(listener);

    const IpfixRecord record = waitForFlowTo(80);
    EXPECT_EQ(record["parentPid"], std::to_string(parent.Pid()));
    for (const char* name : {"processPath", "processArgs", "parentPath", "parentArgs"}) {
        EXPECT_LE(record[name].size(), 1024U) << name;
        EXPECT_GE(record[name].size(), 1022U) << name;
    }
    EXPECT_EQ(record["processName"].size(), 255 * kReplaced.size());
    EXPECT_TRUE(record["processPath"].starts_with(ScratchPath("") + std::string(kReplaced)));
    EXPECT_FALSE(log().Has("too large"));
}

// Names from a root feed and from DNS answers; a name that cannot be decoded is logged too.
TEST_F(UserText, HostNamesArriveAsValidUtf8AndAreLoggedEscaped) {
    start(true, policyWithAllFields(), Daemon::SERVICE);
    APP_FLOW raw = flow(1);
    std::strcpy(raw.destinationHost, "caf\xE9.example");
    APP_FLOW undecodable = flow(2);
    std::strcpy(undecodable.destinationHost, "xn--\xFF\xE2\x80\xA8.example");
    m_feed.Send(raw);
    m_feed.Send(undecodable);
    const std::string asked = "caf\xE9.example";
    DnsExchange(SOCK_DGRAM, kTestHostIPv4, DnsRequest(1, asked), DnsResponse(1, asked, {{asked, kTestHostIPv4}}));
    Exchange(SOCK_STREAM, kTestHostIPv4, 82, 1, 1);

    EXPECT_EQ(waitForFlow(1)["destinationHost"], "caf" + std::string(kReplaced) + ".example");
    EXPECT_EQ(waitForFlow(2)["destinationHost"], "xn--" + std::string(kReplaced) + "\u2028.example");
    EXPECT_EQ(waitForFlowTo(82)["destinationHost"], "caf\\233.example"); // The resolver's escape of the byte.
    EXPECT_TRUE(log().Has("failed for domain name xn--\\xff\\xe2\\x80\\xa8.example"));
}

} // namespace
