#include <numeric>

#include "Caching/CacheFixture.h"
#include "Common/PYXProfile.h"

namespace {

using std::filesystem::file_size;
using Numbers = std::vector<uint32_t>;

constexpr std::string_view kDrained = "Database empty, waiting for shutdown/network change event";
constexpr std::string_view kCachingFailed = "Error encountered while caching data into the database";

// Records are told apart by a number, which is a flow's pid and an interface's UID.
std::shared_ptr<PYXFlowObject> makeFlow(uint32_t number, uint32_t endSeconds = 0, size_t bulk = 0) {
    auto flow = std::make_shared<PYXFlowObject>();
    flow->pid = number;
    flow->processName = "confidential-program";
    flow->endSeconds = endSeconds;
    flow->processArgs = Noise(bulk);
    return flow;
}

std::shared_ptr<InterfaceInfo> makeInterface(uint32_t number) {
    auto interface = std::make_shared<InterfaceInfo>();
    interface->uid = number;
    return interface;
}

uint32_t numberOf(const PYXObject& record) {
    const auto* flow = dynamic_cast<const PYXFlowObject*>(&record);
    return flow != nullptr ? flow->pid : dynamic_cast<const InterfaceInfo&>(record).uid;
}

Numbers sequence(uint32_t first, uint32_t last) {
    Numbers numbers(last - first + 1);
    std::iota(numbers.begin(), numbers.end(), first);
    return numbers;
}

class CacheEngine : public CacheFixture {
protected:
    void SetLimits(int megabytes, int days) {
        WriteProfile(Element("CacheConfig", Element("MaxSize", std::to_string(megabytes)) +
                                                Element("MaxDuration", days != 0 ? std::to_string(days) : "none")));
        ASSERT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
        if (engine) {
            engine->OnProfileStateChanged();
        }
    }

    // Keeps the queue as full as it can be.
    void Feed(uint32_t first, uint32_t last, uint32_t endSeconds = 0, size_t bulk = 0) {
        for (uint32_t number = first; number <= last; ++number) {
            const auto flow = makeFlow(number, endSeconds, bulk);
            ASSERT_TRUE(WaitUntil([&] { return flows.Push(flow) == LV_SUCCESS; }));
        }
    }

    [[nodiscard]] static bool WaitForRows(int64_t count) {
        return WaitUntil([&] { return Database().Rows() == count; });
    }

    Numbers Replayed(size_t count) {
        Numbers numbers;
        for (const auto& record : TakeReplayed(count)) {
            numbers.push_back(numberOf(*record));
        }
        return numbers;
    }

    // Allows export and takes everything.
    Numbers ReplayAll() {
        const size_t drained = log.Count(kDrained);
        registrar.AllowExport(true);
        Numbers numbers;
        EXPECT_TRUE(WaitUntil([&] {
            const bool done = log.Count(kDrained) > drained;
            for (std::shared_ptr<PYXObject> record; replay.Pop(record) == LV_SUCCESS;) {
                numbers.push_back(numberOf(*record));
                delivered.Add(*record->cacheRow);
            }
            return done;
        }));
        return numbers;
    }

    void StallReplay() {
        registrar.AllowExport(true);
        ASSERT_TRUE(WaitUntil([&] { return replay.IsFull(); }));
    }

    const uint32_t now = time(nullptr);
};

TEST_F(CacheEngine, ReplaysAfterRestartOnceAndInOrderAndThenChangesTheKey) {
    // Their one signal is gone before the engine looks.
    for (uint32_t number : {1, 2, 3}) {
        interfaces.Push(makeInterface(number));
    }
    interfaces.NotEmptyEvent().Reset();
    Start();
    Feed(4, 249);
    Feed(250, 250, 4'000'000'000);
    ASSERT_TRUE(WaitForRows(250));
    EXPECT_GE(Database().Number("SELECT MIN(TIMESTAMP) FROM PROCESS_DATA"), now);
    EXPECT_EQ(Database().Number("SELECT TIMESTAMP FROM PROCESS_DATA WHERE ID = 250"), 4'000'000'000);
    EXPECT_EQ(ReadFile(kDatabasePath).find("confidential"), std::string::npos);
    const std::string key = ReadFile(kKeyPath);

    Start();
    EXPECT_FALSE(engine->IsExporting());
    EXPECT_EQ(ReplayAll(), sequence(1, 250));
    EXPECT_TRUE(engine->IsExporting());
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(kKeyPath) != key; }));
    EXPECT_EQ(Database().Rows(), 0);

    // The IDs begin again, and so must replay.
    registrar.AllowExport(false);
    Feed(1, 5);
    ASSERT_TRUE(WaitForRows(5));
    EXPECT_EQ(Database().Number("SELECT MIN(ID) FROM PROCESS_DATA"), 1);
    EXPECT_EQ(ReplayAll(), sequence(1, 5));
}

TEST_F(CacheEngine, EmptyCacheKeepsItsKey) {
    registrar.AllowExport(true);
    Start();
    const std::string key = ReadFile(kKeyPath);
    ASSERT_TRUE(log.WaitFor("Exporting is enabled"));
    engine.reset();
    EXPECT_EQ(ReadFile(kKeyPath), key);
    EXPECT_FALSE(log.Has("Sending out cached flow information"));
}

TEST_F(CacheEngine, StopStoresAllQueuesEvenRightAfterTheStart) {
    registrar.AllowExport(true);
    replay.Push(makeFlow(1));
    replay.Push(makeInterface(2));
    interfaces.Push(makeInterface(3));
    Feed(4, 103);
    Start();
    EXPECT_EQ(engine->Stop(), LV_SUCCESS);
    EXPECT_EQ(Database().Rows(), 103);

    registrar.AllowExport(false);
    Start();
    EXPECT_EQ(ReplayAll(), sequence(1, 103));
}

TEST_F(CacheEngine, InterruptedReplayKeepsItsOrderAndItsKey) {
    Start();
    Feed(11, 400);
    ASSERT_TRUE(WaitForRows(390));
    const std::string key = ReadFile(kKeyPath);

    // Trust is lost with a full replay queue, and later the exporter gives back more than there are IDs above zero.
    StallReplay();
    registrar.AllowExport(false);
    ASSERT_TRUE(WaitUntil([&] { return replay.IsEmpty() && Database().Rows() == 390; }));
    for (uint32_t number = 10; number >= 1; --number) {
        replay.PutBack(makeFlow(number));
        ASSERT_TRUE(WaitForRows(401 - number));
    }

    StallReplay();
    EXPECT_EQ(Replayed(130), sequence(1, 130));
    Start();
    EXPECT_EQ(ReadFile(kKeyPath), key);
    EXPECT_EQ(Replayed(270), sequence(131, 400));
    EXPECT_TRUE(WaitForRows(0));
    EXPECT_TRUE(replay.IsEmpty());
}

// No ID is left below a row with the lowest, which only damage or a hand can give.
TEST_F(CacheEngine, RecordsHandedBackWaitInTheQueueWhenNoIdIsLeftBelowTheOldestRow) {
    Start(fastClock);
    Feed(2, 3);
    ASSERT_TRUE(WaitForRows(2));
    Database().Run("UPDATE PROCESS_DATA SET ID = -9223372036854775808 WHERE ID = 1");
    replay.PutBack(makeFlow(1));
    ASSERT_TRUE(log.WaitFor("No row IDs are left below the oldest cached record, so 1 record(s) wait in memory"));
    EXPECT_EQ(Database().Rows(), 2);

    registrar.AllowExport(true);
    Numbers numbers;
    for (const auto& record : TakeReplayed(3)) {
        numbers.push_back(numberOf(*record));
    }
    EXPECT_EQ(numbers, sequence(1, 3));
    EXPECT_TRUE(WaitForRows(0));
}

TEST_F(CacheEngine, BadRowsAreDroppedAndReplayGoesOn) {
    Start();
    Feed(1, 7);
    ASSERT_TRUE(WaitForRows(7));
    const std::string rows[] = {"PYXC", Chain().Seal("PYXO legacy"), Chain().Seal("PYXN\3 cut"), Noise(150001), ""};
    int id = 2;
    for (const std::string& row : rows) {
        Database().Run("UPDATE PROCESS_DATA SET INFO=? WHERE ID=" + std::to_string(id++), row);
    }
    EXPECT_EQ(ReplayAll(), (Numbers{1, 7}));
    EXPECT_TRUE(WaitForRows(0));
    constexpr std::string_view kCounted =
        "Dropped 5 cached record(s) that could not be read back: 2 not deciphered, 1 of no known type, 1 incomplete, "
        "1 too large";
    EXPECT_TRUE(log.WaitFor(kCounted));
    engine.reset();
    EXPECT_EQ(log.Count(kCounted), 1U);
    // One line for the first row of each cause, not one for each row.
    for (const char* first : {"Unable to reconstruct data", "Data of unexpected type", "Unable to de-serialize"}) {
        EXPECT_EQ(log.Count(first), 1U) << first;
    }
}

TEST_F(CacheEngine, AgePurgeTakesExpiredRowsWhereverTheyAreAndWakesForTheNext) {
    SetLimits(50, 30);
    Start(fastClock);
    Feed(1, 10, now);
    Feed(11, 1500, now - 29 * kDay);
    Feed(1501, 1510, now - 28 * kDay);
    Feed(1511, 1520, now - 31 * kDay);
    ASSERT_TRUE(WaitUntil([&] { return flows.IsEmpty() && Database().Rows() == 1510; }));

    fastClock.Advance(24h);
    engine->OnProfileStateChanged();
    ASSERT_TRUE(WaitForRows(20));

    // Nothing but the time wakes the engine for this one.
    Feed(1521, 1521, fastClock.EpochSeconds() - 30 * kDay + 300);
    ASSERT_TRUE(WaitUntil([&] { return Database().Number("SELECT seq FROM sqlite_sequence") == 1521; }));
    ASSERT_TRUE(WaitForRows(20));

    SetLimits(50, 2);
    ASSERT_TRUE(WaitForRows(10));
    EXPECT_EQ(ReplayAll(), sequence(1, 10));
    EXPECT_TRUE(log.Has("unsent records were purged"));
}

TEST_F(CacheEngine, PurgeDuringReplayNeitherSkipsNorSendsWhatItTook) {
    Start();
    Feed(1, 150, now - 2 * kDay);
    Feed(151, 160, now);
    Feed(161, 180, now - 2 * kDay);
    Feed(181, 400, now);
    ASSERT_TRUE(WaitForRows(400));

    // Leaves 30 rows handed on but not deleted, and 70 more in the batch.
    StallReplay();
    EXPECT_EQ(Replayed(30), sequence(1, 30));
    StallReplay();
    SetLimits(50, 1);
    ASSERT_TRUE(WaitForRows(230));

    EXPECT_EQ(Replayed(100), sequence(31, 130));
    EXPECT_EQ(Replayed(10), sequence(151, 160));
    EXPECT_EQ(Replayed(220), sequence(181, 400));
}

TEST_F(CacheEngine, SizeLimitHoldsUnderLoadAndKeepsTheNewest) {
    // The queue never runs empty, and holds more than the limit allows.
    SetLimits(10, 0);
    flows.SetCapacity(12000);
    Feed(1, 12000, 0, 1000);
    Start();
    uintmax_t largest = 0;
    ASSERT_TRUE(WaitUntil([&] {
        largest = std::max(largest, file_size(kDatabasePath));
        return flows.IsEmpty();
    }));
    engine.reset();
    EXPECT_LE(largest, 10 * kMegabyte);
    EXPECT_GT(file_size(kDatabasePath), 9 * kMegabyte);

    const auto kept = static_cast<uint32_t>(Database().Rows());
    EXPECT_GT(kept, 6000U);
    replay.SetCapacity(12000);
    Start();
    EXPECT_EQ(ReplayAll(), sequence(12001 - kept, 12000));
    EXPECT_TRUE(WaitUntil([] { return file_size(kDatabasePath) < kMegabyte; }));
}

TEST_F(CacheEngine, LowerSizeLimitShrinksTheFileAlsoDuringReplay) {
    flows.SetCapacity(12000);
    Feed(1, 12000, 0, 1000);
    Start();
    ASSERT_TRUE(WaitForRows(12000));
    ASSERT_GT(file_size(kDatabasePath), 12 * kMegabyte);
    StallReplay();
    EXPECT_EQ(Replayed(30), sequence(1, 30));
    StallReplay();

    SetLimits(10, 0);
    ASSERT_TRUE(WaitUntil([] { return file_size(kDatabasePath) < 10 * kMegabyte; }));
    const auto kept = static_cast<uint32_t>(Database().Rows());
    EXPECT_GT(kept, 5000U);
    EXPECT_EQ(Replayed(100), sequence(31, 130));
    EXPECT_EQ(Replayed(kept), sequence(12001 - kept, 12000));
}

TEST_F(CacheEngine, FullDiskIsReportedAndCachingResumesWhenThereIsRoom) {
    Start();
    Feed(1, 5);
    engine.reset();
    FillDisk();
    Start(fastClock);
    ASSERT_TRUE(log.WaitFor("Unable to update/reduce cache file size"));
    Feed(6, 6);
    ASSERT_TRUE(log.WaitFor(kCachingFailed));
    EXPECT_TRUE(log.Has("Unable to write record to the database"));

    FreeDisk();
    Feed(7, 8);
    ASSERT_TRUE(WaitForRows(8));
    EXPECT_EQ(ReplayAll(), sequence(1, 8));
}

TEST_F(CacheEngine, FirstStartWithoutRoomForKeyOrDatabaseIsMadeUpFor) {
    FillDisk();
    Shell("cd " + kDataDirectory + " && ! touch $(seq -f filler%g 20)");
    Start(fastClock);
    Feed(1, 3);
    ASSERT_TRUE(log.WaitFor(kCachingFailed));
    EXPECT_TRUE(log.Has("Unable to write to the KConfig file"));

    FreeDisk();
    ASSERT_TRUE(WaitUntil([&] { return flows.IsEmpty(); }));
    ASSERT_TRUE(WaitForRows(3));
    EXPECT_EQ(file_size(kKeyPath), 32U);
    Start();
    EXPECT_EQ(ReplayAll(), sequence(1, 3));
}

// A restart would send them again.
TEST_F(CacheEngine, SentRowsAreDeletedEvenOnAFullDisk) {
    Start();
    Feed(1, 150);
    ASSERT_TRUE(WaitForRows(150));
    FillDisk();
    EXPECT_EQ(ReplayAll(), sequence(1, 150));
    EXPECT_TRUE(WaitForRows(0));

    FreeDisk();
    registrar.AllowExport(false);
    Feed(151, 152);
    ASSERT_TRUE(WaitForRows(2));
    EXPECT_EQ(ReplayAll(), sequence(151, 152));
}

TEST_F(CacheEngine, LossesThatCannotBeAvoidedAreLogged) {
    // A folder that can be neither removed nor moved aside keeps the key from being written.
    std::filesystem::create_directories(kKeyPath);
    Shell("chattr +i " + kKeyPath);
    Start();
    Feed(1, 1);
    ASSERT_TRUE(WaitForRows(1));
    EXPECT_TRUE(log.Has("the cached records cannot be read after a restart"));
    EXPECT_EQ(ReplayAll(), Numbers{1});

    ASSERT_TRUE(WaitForRows(0));
    FillDisk();
    Feed(2, 6);
    engine.reset();
    EXPECT_TRUE(log.Has("5 queued records could not be cached before stopping"));
    Shell("chattr -i " + kKeyPath);
}

TEST_F(CacheEngine, UnusableFilesAreReplacedAndWhatWentIsCounted) {
    constexpr std::string_view kDeleted = "Failed to migrate DB. Deleting the DB file.";
    constexpr std::string_view kCounted = "The cache database and its key are discarded with 3 cached records";
    constexpr std::string_view kUncounted =
        "and its key are discarded, since it cannot be read or upgraded; its "
        "records cannot be counted";
    const std::tuple<std::function<void()>, std::string_view, std::string_view> cases[] = {
        {[] { WriteFile(kDatabasePath, Noise(10000)); }, kDeleted, "The cache database of 10000 bytes"},
        {[] { WriteFile(kDatabasePath, ReadFile(kDatabasePath).replace(4096, 100, 100, 'x')); }, kDeleted, kUncounted},
        {[] { Database().Run("UPDATE METADATA SET VALUE='31'"); }, kDeleted, kCounted},
        {[] { Database().Run("UPDATE METADATA SET VALUE='8'"); }, "Transforming Rows failed, error: -9994", kCounted},
        {[] { WriteFile(kKeyPath, Noise(31)); }, "Unable to read the KConfig file with error -9999",
         "discarded with 3 cached records, since its key cannot be read"},
    };
    for (const auto& [damage, line, alsoLine] : cases) {
        registrar.AllowExport(false);
        Start();
        Feed(1, 3);
        engine.reset();
        const std::string key = ReadFile(kKeyPath);
        damage();
        log.Clear();

        Start();
        Feed(4, 5);
        ASSERT_TRUE(WaitUntil([&] { return flows.IsEmpty(); }));
        EXPECT_TRUE(log.Has(line)) << line;
        EXPECT_TRUE(log.Has(alsoLine)) << alsoLine;
        EXPECT_NE(ReadFile(kKeyPath), key);
        ASSERT_TRUE(WaitForRows(2));
        EXPECT_EQ(ReplayAll(), sequence(4, 5));
    }
}

TEST_F(CacheEngine, LockedDatabaseIsWaitedForOnceAndLeftAsItWasByAStopMeanwhile) {
    constexpr std::string_view kWaiting = "The cache database is in use by another process";
    Start();
    Feed(1, 3);
    ASSERT_TRUE(WaitForRows(3));
    engine.reset();
    const std::string key = ReadFile(kKeyPath);
    // Version 29 takes no step and its rows are current, but only a check may change it.
    Database().Run("UPDATE METADATA SET VALUE='29'");
    const auto retries = [&] { return std::ranges::count(fastClock.Timeouts(), 1000); };
    log.Clear();
    for (const bool stopWhileLocked : {true, false}) {
        const auto before = retries();
        {
            Database holder;
            holder.Run("BEGIN EXCLUSIVE");
            Start(fastClock);
            Feed(4, 4);
            ASSERT_TRUE(WaitUntil([&] { return retries() >= before + 2; }));
            if (stopWhileLocked) {
                engine.reset();
                EXPECT_TRUE(log.Has("1 queued records could not be cached before stopping"));
                std::shared_ptr<PYXFlowObject> lost;
                EXPECT_EQ(flows.Pop(lost), LV_SUCCESS);
            }
        }
        const int64_t version = stopWhileLocked ? 29 : 30;
        EXPECT_TRUE(WaitUntil([&] { return Database().Number("SELECT VALUE FROM METADATA") == version; }));
    }
    ASSERT_TRUE(WaitForRows(4));
    EXPECT_EQ(log.Count(kWaiting), 2U);
    EXPECT_TRUE(log.Has("The cache database is free again after"));
    EXPECT_FALSE(log.Has("Unable to compile the SQL statement"));
    EXPECT_EQ(ReadFile(kKeyPath), key);
    EXPECT_EQ(ReplayAll(), sequence(1, 4));
}

// Not until the network changes again, which may be days away.
TEST_F(CacheEngine, ReplayHeldUpByAnotherProcessGoesOnOnceItIsFree) {
    Start(fastClock);
    Feed(1, 150);
    ASSERT_TRUE(WaitForRows(150));
    {
        Database holder;
        holder.Run("BEGIN EXCLUSIVE");
        registrar.AllowExport(true);
        ASSERT_TRUE(log.WaitFor("Error encountered while pumping data to the Cache Queue"));
    }
    Numbers numbers;
    for (const auto& record : TakeReplayed(150)) {
        numbers.push_back(numberOf(*record));
    }
    EXPECT_EQ(numbers, sequence(1, 150));
    EXPECT_TRUE(WaitForRows(0));
}

} // namespace
