#include <fcntl.h>

#include <csignal>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "Agent/PYXFlowObject.h"
#include "Agent/PhoneHomeStats.h"
#include "Agent/ProcessCache.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Log.h"
#include "support/Process.h"
#include "support/TestClock.h"
#include "support/Wait.h"

namespace {

TEST(ProcessCache, KeepsARecordPastTheExitButNotPastAnExec) {
    ChildProcess child({"sh", "-c", "kill -STOP $$; exec sleep 600"});
    const PYX_PID_INFO notice{.pid = static_cast<uint32_t>(child.Pid())};
    ProcessCache cache;
    const auto shell = cache.GetProcessObject(notice);
    EXPECT_EQ(cache.GetProcessObject(notice), shell);

    ASSERT_TRUE(WaitUntil([&] {
        child.Signal(SIGCONT);
        return cache.GetProcessObject(notice)->processName == "sleep";
    }));
    const auto sleep = cache.GetProcessObject(notice);
    child.Signal(SIGKILL);
    child.Wait();
    EXPECT_EQ(cache.GetProcessObject(notice), sleep);
}

TEST(ProcessCache, FillsInAHashThatTookLongerThanItsBatchCouldWait) {
    const std::string path = ScratchPath("sleep");
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::resize_file(path, 64 << 20);
    const std::string hash = LVRuntime::Utils::EncodeHexToByte(Shell("sha256sum " + path).substr(0, 64));
    const ChildProcess child({path, "600"});
    const PYX_PID_INFO notice{.pid = static_cast<uint32_t>(child.Pid())};
    ProcessCache cache;
    const auto record = cache.GetProcessObject(notice);
    EXPECT_EQ(record->processHash, kZeroHash);
    EXPECT_EQ(record->processPath, path);

    // The next lookups, of later batches, find it.
    ASSERT_TRUE(WaitUntil([&] {
        cache.ExpectNewFlows();
        return cache.GetProcessObject(notice)->processHash == hash;
    }));
    EXPECT_EQ(cache.GetProcessObject(notice), record);
    EXPECT_EQ(cache.GetProcessOfFlow(APP_FLOW{.pid = notice.pid}, nullptr), record);
}

TEST(ProcessCache, EvictsTheHundredLeastRecentlyUsedWhenFull) {
    ProcessCache cache;
    const auto lookUp = [&](uint32_t number) {
        constexpr uint32_t kBeyondAnyPid = 1 << 23;
        return cache.GetProcessObject({.pid = kBeyondAnyPid + number});
    };
    std::vector<std::weak_ptr<PYXFlowObject>> records;
    for (uint32_t number = 0; number < 1000; ++number) {
        records.push_back(lookUp(number));
    }
    lookUp(0);
    EXPECT_FALSE(records[1].expired());

    lookUp(1000);
    for (size_t number = 0; number < records.size(); ++number) {
        EXPECT_EQ(records[number].expired(), number >= 1 && number <= 100) << number;
    }
}

TEST(UsageStatistics, WritesEachFigureWhenItsPeriodHasEnded) {
    const std::string file = "/opt/kavex/wardline/UsagePulse/moduledata/PYXPhoneHome.upf";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    WriteFile(kDataDirectory + "/PYX.db", "12345");
    TestClock clock;
    CPhoneHomeStats statistics(clock);
    const auto flowAfter = [&](std::chrono::milliseconds pause) {
        clock.Advance(pause);
        EXPECT_EQ(statistics.collectandReportStatstoPhoneHome(), LV_SUCCESS);
    };

    flowAfter(14min);
    EXPECT_FALSE(std::filesystem::exists(file));
    flowAfter(2min);
    EXPECT_EQ(ReadFile(file), "d11:DbFile Sizei5e7:Enabledi1e13:Flows per dayi0ee");
    flowAfter(14min);
    EXPECT_FALSE(std::filesystem::exists(file + ".temp"));

    // The feedback module has not taken the file yet.
    flowAfter(24h);
    EXPECT_EQ(ReadFile(file + ".temp"), "d11:DbFile Sizei5e7:Enabledi1e13:Flows per dayi3ee");
    flowAfter(1h);
    flowAfter(24h);
    EXPECT_EQ(ReadFile(file + ".temp"), "d11:DbFile Sizei5e7:Enabledi1e13:Flows per dayi1ee");

    // A day that the machine spends asleep is a day all the same.
    WriteFile(kDataDirectory + "/PYX.db", "1234567");
    flowAfter(1min);
    flowAfter(1min);
    clock.Sleep(24h);
    flowAfter(0min);
    EXPECT_EQ(ReadFile(file + ".temp"), "d11:DbFile Sizei7e7:Enabledi1e13:Flows per dayi2ee");
}

// The folder belongs to the feedback module's installer, which may have given it to a user.
TEST(UsageStatistics, RefusesWhatAnotherUserPutInPlaceOfTheFileAndNeverWaitsForIt) {
    const std::string folder = "/opt/kavex/wardline/UsagePulse/moduledata";
    const std::string side = folder + "/PYXPhoneHome.upf.temp";
    std::filesystem::create_directories(folder);
    Shell("chown 65534 " + folder);
    WriteFile(kDataDirectory + "/PYX.db", "12345");
    WriteProfile("");
    const std::string profile = ReadFile(kProfilePath);
    const LogCapture log;
    TestClock clock;
    CPhoneHomeStats statistics(clock);
    const auto flowAfter = [&](std::chrono::milliseconds pause) {
        clock.Advance(pause);
        auto report = std::async(std::launch::async, [&] { return statistics.collectandReportStatstoPhoneHome(); });
        if (report.wait_for(5s) != std::future_status::ready) {
            // Let it go, or the test could not end.
            const UniqueFd reader(open(side.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ADD_FAILURE() << "The report waits for " << side;
        }
        EXPECT_EQ(report.get(), LV_SUCCESS);
    };
    flowAfter(16min);
    const std::string file = folder + "/PYXPhoneHome.upf";
    ASSERT_TRUE(std::filesystem::exists(file));

    const std::pair<std::string, std::string> plants[] = {
        {"ln -s " + kProfilePath + " " + side, "is not a regular file"},
        {"mkfifo " + side, "is not a regular file"},
        {"echo planted >" + side, "belongs to another user"},
    };
    for (const auto& [command, objection] : plants) {
        SCOPED_TRACE(command);
        ASSERT_EQ(ChildProcess({"sh", "-c", command}, kNobody).Wait(), 0);
        flowAfter(16min);
        EXPECT_TRUE(log.Has("refused, since " + side + " (owner 65534) " + objection));
        EXPECT_EQ(ReadFile(kProfilePath), profile);
        std::filesystem::remove(side);
    }
    flowAfter(16min);
    EXPECT_EQ(ReadFile(side), "d11:DbFile Sizei5e7:Enabledi1e13:Flows per dayi0ee");
    EXPECT_EQ(std::filesystem::status(side).permissions(), std::filesystem::status(file).permissions());
}

} // namespace
