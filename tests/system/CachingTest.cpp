#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <sqlite3.h>

#include "Platform/Runtime/Owned.h"
#include "system/SystemTest.h"

namespace {

using testing::ElementsAre;

const std::string kDatabase = kDataDirectory + "/PYX.db";
const std::string kKeyFile = kDataDirectory + "/KConfig.dat";
constexpr std::string_view kWaitingForTheLock = "The cache database is in use by another process";

// Holds the database as a backup does, so that no other process can read or write it until the object is gone.
class DatabaseLock {
public:
    DatabaseLock() {
        sqlite3* opened = nullptr;
        sqlite3_open_v2(kDatabase.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
        m_database.reset(opened);
        EXPECT_EQ(sqlite3_exec(opened, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }

private:
    Owned<sqlite3, sqlite3_close> m_database;
};

class CachingDaemon : public SystemTest {
protected:
    void cache(const Ports& ports) {
        int64_t before = 0;
        ASSERT_TRUE(WaitUntil([&] { return (before = CachedRows()) >= 0; }));
        send(ports);
        ASSERT_TRUE(WaitUntil([&] { return CachedRows() == before + std::ssize(ports); }));
    }

    // Caches flows 1 to 3 off a trusted network, and changes their rows by hand while the daemon is stopped.
    void cacheThreeAndAlter(const std::string& statement) {
        start(false);
        cache(range(1, 3));
        EXPECT_EQ(m_daemon->Stop(), 0);
        Shell("sqlite3 " + kDatabase + " '" + statement + "'");
    }

    // Everything has arrived, and nothing can follow, once the cache is empty and the daemon has stopped.
    Ports deliveredInAll(size_t count) {
        arrived(count);
        EXPECT_TRUE(WaitUntil([] { return CachedRows() == 0; }));
        EXPECT_EQ(m_daemon->Stop(), 0);
        EXPECT_EQ(CachedRows(), 0);
        return arrived(count);
    }

    void expectCachingToWork() {
        setTrusted(false);
        send({7777});
        waitForIntake();
        setTrusted(true);
        waitForFlow(7777);
    }
};

TEST_F(CachingDaemon, RecordsSurviveARestartAndAKillAndArriveOnceInOrder) {
    start(false, policyWithAllFields());
    send(range(1, 1000));
    EXPECT_EQ(m_daemon->Stop(), 0);

    start(false, policyWithAllFields());
    cache(range(1001, 500));
    m_daemon->Signal(SIGKILL);
    m_daemon->Wait();

    const std::string stored = ReadFile(kDatabase);
    for (const char* plain : {"PYXN", "sleep", "nobody", kTestHostIPv4}) {
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
    }
    EXPECT_EQ(std::filesystem::status(kDatabase).permissions(), std::filesystem::perms(0600));

    start(false);
    cache(range(1501, 10));
    EXPECT_EQ(m_collector.MessageCount(), 0U);
    setTrusted(true);
    EXPECT_EQ(deliveredInAll(1510), range(1, 1510));
    EXPECT_EQ(waitForFlow(1)["processArgs"], "600");
}

TEST_F(CachingDaemon, StopInTheMiddleOfAThrottledReplayLosesNone) {
    start(false, Element("ThrottleRate", "12") + Element("AggInterval", "1"));
    cache(range(1, 400));
    setTrusted(true);
    ASSERT_TRUE(m_collector.WaitForFlows(1));
    EXPECT_EQ(m_daemon->Stop(), 0);
    ASSERT_GT(CachedRows(), 0);

    start(true);
    EXPECT_EQ(deliveredInAll(400), range(1, 400));
}

TEST_F(CachingDaemon, TrustFlappingUnderLoadLosesNone) {
    constexpr size_t kFlaps = 30;
    constexpr size_t kBurst = 150;
    start(true, Element("AggInterval", "1"));
    for (size_t flap = 0; flap < kFlaps; ++flap) {
        send(range(1 + flap * kBurst, kBurst));
        setTrusted(flap % 2 == 1);
    }
    Ports delivered = deliveredInAll(kFlaps * kBurst);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, range(1, kFlaps * kBurst));
}

TEST_F(CachingDaemon, FullDiskIsReportedAndSurvived) {
    start(false);
    cache({1});
    Shell("mount -o remount,size=256k /opt/kavex; cat /dev/zero >/opt/kavex/filler || true");
    send(range(2, 50));
    ASSERT_TRUE(log().WaitFor("Error encountered while caching data into the database"));

    std::filesystem::remove("/opt/kavex/filler");
    setTrusted(true);
    waitForFlow(1);
    expectCachingToWork();
}

// Otherwise a restart would send them again.
TEST_F(CachingDaemon, SentRowsLeaveAFullDisk) {
    start(false);
    cache(range(1, 200));
    Shell("mount -o remount,size=4m /opt/kavex; cat /dev/zero >/opt/kavex/filler || true");
    setTrusted(true);
    EXPECT_EQ(arrived(200), range(1, 200));
    EXPECT_TRUE(WaitUntil([] { return CachedRows() == 0; }));
    EXPECT_EQ(m_daemon->Stop(), 0);

    std::filesystem::remove("/opt/kavex/filler");
    start(true);
    send({201});
    waitForFlow(201);
    EXPECT_EQ(m_collector.Flows().size(), 201U);
}

TEST_F(CachingDaemon, DamagedRowCostsOnlyItself) {
    cacheThreeAndAlter("UPDATE PROCESS_DATA SET INFO = substr(INFO, 1, 40) WHERE ID = 2");

    start(true);
    EXPECT_THAT(deliveredInAll(2), ElementsAre(1, 3));
    EXPECT_TRUE(log().Has("Dropped 1 cached record(s) that could not be read back: 1 not deciphered"));
}

TEST_F(CachingDaemon, DatabaseLockedAtTheStartIsWaitedForWithItsRowsAndKey) {
    start(false);
    cache(range(1, 20));
    EXPECT_EQ(m_daemon->Stop(), 0);
    const std::string key = ReadFile(kKeyFile);
    {
        const DatabaseLock lock;
        start(false);
        send(range(21, 5));
        ASSERT_TRUE(WaitUntil([&] { return log().Has(kWaitingForTheLock) || log().Has("Deleting the DB file"); }));
        // As long as a backup of a large cache may take, and several of the daemon's tries.
        std::this_thread::sleep_for(4s);
    }
    ASSERT_TRUE(WaitUntil([] { return CachedRows() == 25; }));
    cache({26});
    EXPECT_EQ(ReadFile(kKeyFile), key);
    EXPECT_EQ(log().Count(kWaitingForTheLock), 1U);
    EXPECT_FALSE(log().Has("Unable to compile the SQL statement"));

    setTrusted(true);
    EXPECT_EQ(deliveredInAll(26), range(1, 26));
}

TEST_F(CachingDaemon, LongPathAndArgumentsArriveTheSameLiveAndFromTheCache) {
    const ChildProcess program({SleepWithALongPath(), "600." + std::string(2000, '0')});
    start(true, policyWithAllFields());
    m_feed.Send(MakeFlowDatagram(program.Pid(), kLocalIPv4, 1, kTestHostIPv4));
    const IpfixRecord live = waitForFlow(1);

    setTrusted(false);
    m_feed.Send(MakeFlowDatagram(program.Pid(), kLocalIPv4, 2, kTestHostIPv4));
    ASSERT_TRUE(WaitUntil([] { return CachedRows() == 1; }));
    setTrusted(true);
    const IpfixRecord cached = waitForFlow(2);
    for (const char* name : {"processPath", "processArgs"}) {
        EXPECT_EQ(live[name].size(), 1024U) << name;
        EXPECT_EQ(cached[name], live[name]) << name;
    }
}

TEST_F(CachingDaemon, GarbageDatabaseOrWrongSizedKeyIsDiscardedWithACountOfWhatWent) {
    const struct {
        std::function<void()> damage;
        std::vector<std::string_view> lines;
    } cases[] = {
        {[] { WriteFile(kDatabase, std::string(8192, 'x')); },
         {"Failed to migrate DB. Deleting the DB file.",
          "The cache database of 8192 bytes and its key are discarded, since it cannot be read or upgraded; its "
          "records cannot be counted"}},
        {[] { WriteFile(kKeyFile, ReadFile(kKeyFile) + "\n"); },
         {"Unable to read the KConfig file with error",
          "The cache database and its key are discarded with 301 cached records, since its key cannot be read"}},
    };
    for (const auto& [damage, lines] : cases) {
        start(false);
        cache(range(1, 301));
        EXPECT_EQ(m_daemon->Stop(), 0);
        damage();
        m_collector.Clear();
        start(false);
        for (const std::string_view line : lines) {
            EXPECT_TRUE(log().WaitFor(line)) << line;
        }
        cache({302});
        setTrusted(true);
        EXPECT_THAT(deliveredInAll(1), ElementsAre(302));
    }
}

// The table of records of a sound database, as a hand or another program may have left it. One that the rows and
// their queries cannot use goes with its count; one that they can, with more columns, stays.
TEST_F(CachingDaemon, TableOfTheWrongShapeIsDiscardedWithItsCountAndAUsableOneKept) {
    const std::string rebuild = "ALTER TABLE PROCESS_DATA RENAME TO OLD; CREATE TABLE PROCESS_DATA";
    const std::string refill = "; INSERT INTO PROCESS_DATA SELECT * FROM OLD; DROP TABLE OLD";
    const struct {
        std::string statement;
        std::string line; // Empty where the rows stay.
    } cases[] = {
        {"DROP TABLE PROCESS_DATA; CREATE TABLE PROCESS_DATA(NAME TEXT, VALUE BLOB); WITH RECURSIVE N(I) AS (SELECT 1 "
         "UNION ALL SELECT I + 1 FROM N WHERE I < 50) INSERT INTO PROCESS_DATA SELECT CHAR(114), I FROM N",
         "discarded with 50 cached records, since its table PROCESS_DATA has no column ID"},
        {rebuild + "(ID INTEGER PRIMARY KEY AUTOINCREMENT, INFO BLOB NOT NULL, TIMESTAMP TEXT NOT NULL)" + refill,
         "discarded with 3 cached records, since the column TIMESTAMP of its table PROCESS_DATA is of the type TEXT"},
        {rebuild + "(ID INTEGER, INFO BLOB NOT NULL, TIMESTAMP INTEGER NOT NULL)" + refill,
         "discarded with 3 cached records, since the column ID of its table PROCESS_DATA is not its INTEGER PRIMARY "
         "KEY"},
        {rebuild +
             "(ID INTEGER PRIMARY KEY AUTOINCREMENT, INFO BLOB NOT NULL, TIMESTAMP INTEGER NOT NULL, "
             "NOTE TEXT NOT NULL DEFAULT 0, MORE BLOB NOT NULL); INSERT INTO PROCESS_DATA SELECT *, 0, 0 FROM OLD; "
             "DROP TABLE OLD",
         "discarded with 3 cached records, since the column MORE of its table PROCESS_DATA has no value for new rows"},
        {"ALTER TABLE PROCESS_DATA RENAME TO OLD; CREATE VIEW PROCESS_DATA AS SELECT * FROM OLD",
         "discarded, since its PROCESS_DATA is not a table; its records cannot be counted"},
        {"DROP TABLE METADATA; CREATE TABLE METADATA(NAME TEXT, VALUE TEXT); INSERT INTO METADATA VALUES(CHAR(86), "
         "30)",
         "discarded with 3 cached records, since its table METADATA has no column PARAMETER"},
        // The table from which a migration would read.
        {"UPDATE METADATA SET VALUE = 28; " + rebuild + "(ID INTEGER PRIMARY KEY, DATA BLOB, TIMESTAMP INTEGER)" +
             refill,
         "discarded with 3 cached records, since its table PROCESS_DATA has no column INFO"},
        {rebuild + "(id integer PRIMARY KEY, info, timestamp NUMERIC)" + refill, ""},
        {"ALTER TABLE PROCESS_DATA ADD COLUMN NOTE TEXT", ""},
    };
    for (const auto& [statement, line] : cases) {
        SCOPED_TRACE(statement);
        cacheThreeAndAlter(statement);
        m_collector.Clear();
        start(false);
        if (!line.empty()) {
            EXPECT_TRUE(log().WaitFor("and its key are " + line)) << line;
        }
        cache({4});
        setTrusted(true);
        EXPECT_EQ(deliveredInAll(line.empty() ? 4 : 1), line.empty() ? range(1, 4) : Ports{4});
        EXPECT_FALSE(log().Has("Unable to compile the SQL statement"));
        EXPECT_FALSE(log().Has("Error encountered"));
    }
}

// Another user, where the data directory lets them, or an administrator has put something in place of a file of the
// cache. What can be removed is; what cannot, as a folder with contents, is moved aside; and what can be neither
// leaves the daemon without a cache, exporting while the network is trusted and counting what it drops while not.
TEST_F(CachingDaemon, WhatStandsInPlaceOfACacheFileIsRemovedMovedAsideOrDoneWithout) {
    const std::string refused = "The cache file is refused, since " + kDataDirectory + "/";
    const std::string neither =
        "It can be neither removed (Operation not permitted) nor moved aside (Operation not "
        "permitted).";
    const struct {
        std::string plant;
        bool byAnotherUser;
        std::string told;
        std::optional<Ports> kept; // Of the three rows cached before; none when the cache cannot be used.
        std::optional<std::string> setAside = {};
    } cases[] = {
        {"rm PYX.db && mkdir PYX.db", false, refused + "PYX.db (owner 0) is not a regular file. It is removed.",
         Ports{}},
        {"rm PYX.db && mkdir -p PYX.db/x", true,
         refused +
             "PYX.db (owner 65534) is not a regular file. It cannot be removed (Directory not empty), so it is "
             "moved to " +
             kDataDirectory + "/PYX.db.refused-",
         Ports{}, "PYX.db.refused-"},
        {"mkdir -p PYX.db-wal/x", true,
         refused + "PYX.db-wal (owner 65534) is not a regular file. It cannot be removed (Directory not empty), so it "
                   "is moved to ",
         Ports{1, 2, 3}, "PYX.db-wal.refused-"},
        {"mkdir -p PYX.db-journal/x", true, refused + "PYX.db-journal (owner 65534) is not a regular file. It cannot",
         Ports{1, 2, 3}, "PYX.db-journal.refused-"},
        // The rows go with the key that could not be read.
        {"rm KConfig.dat && mkdir -p KConfig.dat/x", true,
         "The file is refused, since " + kKeyFile +
             " (owner 65534) is not a regular file. It cannot be removed (Directory not empty), so it is moved to ",
         Ports{}, "KConfig.dat.refused-"},
        // A key that cannot be replaced serves as long as it is private.
        {"chmod 600 KConfig.dat && chattr +i KConfig.dat", false, "", Ports{1, 2, 3}},
        {"rm PYX.db && mkdir PYX.db && chattr +i PYX.db", false,
         refused + "PYX.db (owner 0) is not a regular file. " + neither, std::nullopt},
        {"mkdir PYX.db-journal && chattr +i PYX.db-journal", false,
         refused + "PYX.db-journal (owner 0) is not a regular file. " + neither, std::nullopt},
        {"chattr +i PYX.db", false, "The cache file " + kDatabase + " can be read but not written", std::nullopt},
    };
    for (const auto& [plant, byAnotherUser, told, kept, setAside] : cases) {
        SCOPED_TRACE(plant);
        Shell("chattr -R -i " + kDataDirectory + " 2>/dev/null; rm -rf " + kDataDirectory);
        start(false);
        cache(range(1, 3));
        EXPECT_EQ(m_daemon->Stop(), 0);
        Shell("chmod 777 " + kDataDirectory);
        ASSERT_EQ(ChildProcess({"sh", "-c", "cd " + kDataDirectory + " && " + plant},
                               byAnotherUser ? std::optional<uid_t>(kNobody) : std::nullopt)
                      .Wait(),
                  0);
        m_collector.Clear();
        start(false);
        EXPECT_TRUE(told.empty() || log().Has(told)) << told;
        EXPECT_EQ(log().Has("The cache cannot be used until the daemon restarts"), !kept);
        if (setAside) {
            EXPECT_EQ(Shell("ls " + kDataDirectory + " | grep -c '^" + *setAside + "'"), "1\n");
        }
        if (kept) {
            // A restart finds the row and its key.
            cache({4});
            EXPECT_EQ(m_daemon->Stop(), 0);
            start(false);
            setTrusted(true);
            Ports wanted = *kept;
            wanted.push_back(4);
            EXPECT_EQ(deliveredInAll(wanted.size()), wanted);
            continue;
        }
        // Those that wait in memory go out once the network is trusted again.
        send(range(11, 150));
        ASSERT_TRUE(log().WaitFor("Dropped "));
        setTrusted(true);
        send({500});
        waitForFlow(500);
        EXPECT_EQ(m_daemon->Stop(), 0);
        EXPECT_EQ(m_collector.Flows().size() - 1 + log().Sum("Dropped "), 150U);
        EXPECT_EQ(log().Count("The cache cannot be used"), 1U);
    }
    Shell("chattr -R -i " + kDataDirectory + " 2>/dev/null || true");
}

// SQLite makes its journal anew for each transaction, so another user may take the name while the daemon runs.
TEST_F(CachingDaemon, FolderPutAtTheJournalWhileTheDaemonRunsIsMovedAsideAtTheNextTry) {
    start(false);
    cache({1});
    Shell("chmod 777 " + kDataDirectory);
    ASSERT_EQ(ChildProcess({"mkdir", "-p", kDatabase + "-journal/x"}, kNobody).Wait(), 0);
    send(range(2, 4));
    ASSERT_TRUE(log().WaitFor("Error encountered while caching data into the database"));
    setTrusted(true);
    Ports delivered = arrived(5);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, range(1, 5));
    // SQLite, run by root, gives a journal that it opens to the owner of the database, even a folder.
    EXPECT_TRUE(log().Has("PYX.db-journal (owner 0) is not a regular file. It cannot be removed"));

    m_collector.Clear();
    setTrusted(false);
    cache({6});
    setTrusted(true);
    EXPECT_EQ(deliveredInAll(1), Ports{6});
}

// A new key is written to a file beside the old one, which then takes its place. Another user who took that name
// first would otherwise keep every key from reaching the disk, and the rows cached with it from being read after a
// restart.
TEST_F(CachingDaemon, KeyReachesTheDiskPastAFolderAtTheNameItIsWrittenUnder) {
    start(false);
    Shell("chmod 777 " + kDataDirectory);
    ASSERT_EQ(ChildProcess({"mkdir", "-p", kKeyFile + ".tmp/x"}, kNobody).Wait(), 0);
    cache(range(1, 3));
    const std::string key = ReadFile(kKeyFile);
    setTrusted(true);
    arrived(3);
    ASSERT_TRUE(WaitUntil([] { return CachedRows() == 0; }));
    // The key changes once the cache is empty.
    EXPECT_NE(ReadFile(kKeyFile), key);
    EXPECT_TRUE(log().Has("The file is refused, since " + kKeyFile +
                          ".tmp (owner 65534) is not a regular file. It cannot be removed (Directory not empty), so "
                          "it is moved to "));

    setTrusted(false);
    cache({4});
    EXPECT_EQ(m_daemon->Stop(), 0);
    m_collector.Clear();
    start(true);
    EXPECT_EQ(deliveredInAll(1), Ports{4});
    EXPECT_FALSE(log().Has("could not be read back"));
}

// A key of the right size that did not encrypt the rows, as after a restore of one file without the other.
TEST_F(CachingDaemon, RowsThatTheKeyDoesNotFitAreCountedInOneLine) {
    start(false);
    cache(range(1, 300));
    EXPECT_EQ(m_daemon->Stop(), 0);
    WriteFile(kKeyFile, std::string(32, 'k'));

    start(true);
    EXPECT_TRUE(log().WaitFor("Dropped 300 cached record(s) that could not be read back"));
    EXPECT_TRUE(WaitUntil([] { return CachedRows() == 0; }));
    // The first row of each cause is told as it is met, the others only in the count. A wrong key turns some rows
    // into garbage that passes for plain text, which is then of no known type.
    EXPECT_EQ(log().Count("Unable to reconstruct data so dropping the current record"), 1U);
    EXPECT_LE(log().Count("Data of unexpected type(not flow or interface record). Dropping."), 1U);
    EXPECT_LE(log().Count("Unable to de-serialize the data, so dropping record"), 1U);
    EXPECT_EQ(log().Count("decrypt"), 0U);
    send({301});
    EXPECT_THAT(deliveredInAll(1), ElementsAre(301));
}

// Only a damaged or hand-made row can have the highest ID. No row can be added after it, so the cache cannot be
// written until the replay has emptied it.
TEST_F(CachingDaemon, RowWithTheHighestIdIsReplayedOnceAndNewRecordsWaitForIt) {
    cacheThreeAndAlter("UPDATE PROCESS_DATA SET ID = 9223372036854775807 WHERE ID = 3");

    start(false);
    send(range(4, 10));
    ASSERT_TRUE(log().WaitFor("No row IDs are left above the newest cached record, so"));
    EXPECT_TRUE(log().Has("record(s) wait in memory"));
    setTrusted(true);
    arrived(13);
    EXPECT_TRUE(WaitUntil([] { return CachedRows() == 0; }));

    // The IDs begin again once the table is empty.
    setTrusted(false);
    cache({14});
    setTrusted(true);
    Ports delivered = deliveredInAll(14);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, range(1, 14));
}

} // namespace
