#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "Caching/CacheFixture.h"
#include "Caching/SQLiteEngine.h"

namespace {

using std::filesystem::file_size;
using testing::ElementsAre;

// For the rest of this process, chmod does nothing and succeeds.
void disableChmod() {
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef SYS_chmod
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 1, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{std::size(rules), rules};
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

using Plugins = CacheFixture;

TEST_F(Plugins, EnvelopeIsWhatAnotherImplementationDecrypts) {
    WriteFile(kKeyPath, std::string(32, '\x11'));
    Chain chain;
    for (const size_t size : {15, 16, 100}) {
        const std::string plain = Noise(size);
        Bytes record(plain.begin(), plain.end());
        ASSERT_EQ(chain.obfuscation.ProcessForward(record), LV_SUCCESS);
        const auto padded = static_cast<char>(size / 16 * 16 + 16);
        EXPECT_EQ(AsText(record).substr(0, 24), std::string("PYXC") + padded + std::string(19, '\0'));

        WriteFile(ScratchPath("cipher"), AsText(record).substr(24));
        EXPECT_EQ(Shell("openssl enc -d -aes-256-ecb -K " + std::string(64, '1') + " -in " + ScratchPath("cipher")),
                  plain);
    }
}

TEST_F(Plugins, RecordsComeBackWholeAndDamagedEnvelopesAreRefused) {
    Chain chain;
    for (const std::string& record : {Noise(1), Noise(20000), std::string(200000, 'a')}) {
        EXPECT_EQ(chain.Open(chain.Seal(record)), record);
    }
    EXPECT_LT(chain.Seal(std::string(200000, 'a')).size(), 2000U);

    const std::string row = chain.Seal("a record");
    for (size_t length = 0; length < row.size(); ++length) {
        EXPECT_EQ(chain.Open(row.substr(0, length)), "failed") << length;
    }
    EXPECT_EQ(chain.Open("Q" + row.substr(1)), "failed");
    chain.obfuscation.RegenerateAndStoreKey();
    EXPECT_NE(chain.Open(row), "a record");
    EXPECT_EQ(Chain().Open(chain.Seal("a record")), "a record");
}

class Store : public CacheFixture {
protected:
    void Write(int rows, size_t size = 10, int64_t timestamp = 1) {
        const std::string contents(size, 'r');
        while (rows-- > 0) {
            ASSERT_EQ(store->WriteEntry(AsBytes(contents), timestamp, overSize), LV_SUCCESS);
        }
    }

    void DeleteOldest(uint32_t rows) {
        overSize = true;
        ASSERT_EQ(store->DeleteEntry(rows, overSize), LV_SUCCESS);
    }

    std::optional<int64_t> Oldest() {
        std::optional<int64_t> timestamp;
        EXPECT_EQ(store->GetOldestTimeStamp(timestamp), LV_SUCCESS);
        return timestamp;
    }

    TestClock clock{0}; // Stands still.
    LV_STATUSCODE status = LV_FAILURE;
    std::optional<CSQLiteEngine> store{std::in_place, status, true, clock};
    bool overSize = false;
};

TEST_F(Store, FileAndJournalArePrivateFromTheStart) {
    const auto mode = [](const std::string& path) {
        return static_cast<int>(std::filesystem::status(path).permissions());
    };
    store.reset();
    chmod(kDatabasePath.c_str(), 0666);
    store.emplace(status, true);
    EXPECT_EQ(mode(kDatabasePath), 0600);

    // With chmod out of action, the mode is the one that the file was created with.
    store.reset();
    std::filesystem::remove(kDatabasePath);
    umask(0);
    disableChmod();
    store.emplace(status, true);
    Write(1);
    EXPECT_EQ(mode(kDatabasePath), 0600);
    EXPECT_EQ(mode(kDatabasePath + "-journal"), 0600);
}

TEST_F(Store, CommitsInGroupsAndWaitsOutAReader) {
    Write(45);
    EXPECT_EQ(Database().Rows(), 40);
    store->SetBacklog(true);
    Write(225);
    EXPECT_EQ(Database().Rows(), 240);
    store->SetBacklog(false);
    {
        Database reader;
        reader.Run("BEGIN");
        reader.Rows();
        EXPECT_EQ(store->FlushRecordsToDatabase(), LV_DEFERRED);
    }
    Write(1);
    store.reset();
    EXPECT_EQ(Database().Rows(), 271);
}

TEST_F(Store, RowsLostInAFailedCommitAreCountedAndWritingRecovers) {
    Write(20, 10, 500);
    ASSERT_EQ(Oldest(), 500);
    Write(7, 3000, 100);
    FillDisk();
    EXPECT_EQ(store->FlushRecordsToDatabase(), LV_FAILURE);
    EXPECT_TRUE(log.Has("7 records were lost"));
    EXPECT_EQ(Oldest(), 500);

    FreeDisk();
    Write(20);
    EXPECT_EQ(Database().Rows(), 40);
}

TEST_F(Store, ReadsAndDeletesByCountAndByRange) {
    Write(20, 100);
    uint32_t count = 5;
    EXPECT_EQ(store->DeleteEntry(count, overSize, 10), LV_SUCCESS);
    EXPECT_TRUE(log.Has("Proceeding with ID between 10 and 14"));
    EXPECT_EQ(store->DeleteEntry(count, overSize, 3, 2), LV_INVALID_ARGUMENT);
    DeleteOldest(7);

    RowBatch batch;
    const auto row = [](int64_t id) { return testing::Field(&RowBatch::Row::id, id); };
    EXPECT_EQ(store->ReadEntry(3, 1000, batch), LV_SUCCESS);
    EXPECT_THAT(batch.rows, ElementsAre(row(8), row(9), row(15)));
    EXPECT_EQ(store->ReadEntry(3, 299, batch, {.from = 10}), LV_SUCCESS);
    EXPECT_THAT(batch.rows, ElementsAre(row(15), row(16)));
    EXPECT_EQ(store->ReadEntry(3, 1000, batch, {.from = 21}), LV_EMPTY);
    EXPECT_EQ(store->totalRecords(count, 100, 3), LV_SUCCESS);
    EXPECT_EQ(count, 5U);

    EXPECT_EQ(store->deleteTable(), LV_SUCCESS);
    bool fresh = false;
    EXPECT_EQ(store->IsFreshDB(fresh), LV_SUCCESS);
    EXPECT_TRUE(fresh);
}

TEST_F(Store, OldestTimestampAgreesWithAFullScanThroughWritesAndPurges) {
    const int64_t cutOff = clock.EpochSeconds() - kDay + 300;
    std::mt19937 random;
    Database().Run("INSERT INTO PROCESS_DATA VALUES(-5, 'x', 'damaged')");
    for (int round = 0; round < 60; ++round) {
        for (int burst = 0; burst < 4; ++burst) {
            Write(static_cast<int>(random() % 400), 1, cutOff + random() % 1000);
        }
        store->FlushRecordsToDatabase();
        if (round % 3 == 0) {
            const int64_t age = random() % 500;
            const std::string staying =
                "SELECT COUNT(*) FROM PROCESS_DATA WHERE TIMESTAMP + 0 >= " + std::to_string(cutOff + age);
            const int64_t expected = Database().Number(staying);
            store->SetLimits(999, kDay - age);
            for (uint32_t count = 0; store->DeleteBasedOnDuration(count) == LV_PARTIAL_SUCCESS;) {
            }
            ASSERT_EQ(Database().Rows(), expected);
        } else {
            DeleteOldest(round % 20 == 19 ? 100000 : 1 + random() % 400);
        }
        ASSERT_EQ(Oldest().value_or(-1), Database().Number("SELECT MIN(TIMESTAMP) FROM PROCESS_DATA")) << round;
    }
}

TEST_F(Store, VacuumsOnlyWhenTheFileMustShrinkOrIsNearlyEmpty) {
    store->SetLimits(10, 0);
    while (!overSize) {
        Write(20, 1000);
    }
    const uintmax_t atLimit = file_size(kDatabasePath);
    EXPECT_NEAR(atLimit, 10 * kMegabyte - 512000, 50000);
    DeleteOldest(3000);
    EXPECT_FALSE(overSize);
    Write(2000, 1000);
    EXPECT_EQ(file_size(kDatabasePath), atLimit);

    store->SetLimits(9, 0);
    DeleteOldest(1000);
    EXPECT_LT(file_size(kDatabasePath), 9 * kMegabyte);
    DeleteOldest(Database().Rows() - 10);
    EXPECT_LT(file_size(kDatabasePath), 100000U);
}

TEST_F(Store, ReadsOddVersionsSafely) {
    const std::pair<std::string, uint32_t> cases[] = {{"30", 30}, {"7abc", 7}, {"abc", 0},
                                                      {"45", 31}, {"-1", 31},  {"4294967326", 31}};
    uint32_t version = 0;
    EXPECT_EQ(store->ReadDBSchemaVersion(version), LV_NOT_FOUND);
    for (const auto& [stored, expected] : cases) {
        Database().Run("REPLACE INTO METADATA VALUES('VERSION','" + stored + "')");
        EXPECT_EQ(store->ReadDBSchemaVersion(version), LV_SUCCESS);
        EXPECT_EQ(version, expected) << stored;
    }
}

} // namespace
