#pragma once

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "Agent/PYXFlowObject.h"
#include "Caching/CacheEngine.h"
#include "Caching/PluginMgr/CompressionPlugin.h"
#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Common/InterfaceInfo.h"
#include "Platform/Runtime/Owned.h"
#include "support/FakeRegistrar.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Log.h"
#include "support/Process.h"
#include "support/TestClock.h"
#include "support/Wait.h"

inline const std::string kDatabasePath = kDataDirectory + "/PYX.db";
inline const std::string kKeyPath = kDataDirectory + "/KConfig.dat";
inline constexpr int64_t kDay = 86400;
inline constexpr uintmax_t kMegabyte = 1024 * 1024;

// Bytes that do not compress, none of them NUL.
inline std::string Noise(size_t size) {
    static std::mt19937 random;
    std::string bytes(size, 0);
    std::generate(bytes.begin(), bytes.end(), [] { return static_cast<char>(random() % 255 + 1); });
    return bytes;
}

// The database as another program sees it.
class Database {
public:
    Database() {
        sqlite3* connection = nullptr;
        sqlite3_open(kDatabasePath.c_str(), &connection);
        m_connection.reset(connection);
        sqlite3_busy_timeout(connection, 20000);
    }

    // The first column of every row that a statement gives; `blob` is its parameter.
    std::vector<std::string> Run(const std::string& sql, std::string_view blob = "") {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(m_connection.get(), sql.c_str(), -1, &statement, nullptr);
        const Owned<sqlite3_stmt, sqlite3_finalize> owner(statement);
        sqlite3_bind_blob(statement, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        std::vector<std::string> column;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* value = static_cast<const char*>(sqlite3_column_blob(statement, 0));
            column.emplace_back(value, value + sqlite3_column_bytes(statement, 0));
        }
        return column;
    }

    // -1 when there is none.
    int64_t Number(const std::string& sql) {
        const std::vector<std::string> column = Run(sql);
        return column.empty() || column[0].empty() ? -1 : std::stoll(column[0]);
    }

    int64_t Rows() { return Number("SELECT COUNT(*) FROM PROCESS_DATA"); }

    // Version 0 has no table for the version.
    void Create(int version) {
        Run("CREATE TABLE PROCESS_DATA(ID INTEGER PRIMARY KEY AUTOINCREMENT,INFO BLOB NOT NULL,"
            "TIMESTAMP INTEGER NOT NULL)");
        if (version != 0) {
            Run("CREATE TABLE METADATA(PARAMETER TEXT PRIMARY KEY ,VALUE TEXT NOT NULL )");
            Run("INSERT INTO METADATA VALUES('VERSION','" + std::to_string(version) + "')");
        }
    }

    void Insert(int64_t id, std::string_view contents, int64_t timestamp = time(nullptr)) {
        Run("INSERT INTO PROCESS_DATA VALUES(" + std::to_string(id) + ",?," + std::to_string(timestamp) + ")",
            contents);
    }

private:
    Owned<sqlite3, sqlite3_close> m_connection;
};

// The chain that the engine uses, with the key that is on disk.
struct Chain {
    Chain() {
        plugins.AddPlugin(&compression);
        plugins.AddPlugin(&obfuscation);
    }

    std::string Seal(std::string_view record) { return run(&CPluginMgr::ProcessForward, record); }
    std::string Open(std::string_view row) { return run(&CPluginMgr::ProcessBackward, row); }

    std::string run(LV_STATUSCODE (CPluginMgr::*direction)(Bytes&), std::string_view input) {
        Bytes bytes(input.begin(), input.end());
        return (plugins.*direction)(bytes) == LV_SUCCESS ? std::string(AsText(bytes)) : "failed";
    }

    LV_STATUSCODE status = LV_FAILURE;
    CCompressionPlugin compression;
    CObfuscationPlugin obfuscation{status};
    CPluginMgr plugins;
};

// Plays the agent and the exporter around a cache engine. The data directory is a small disk of its own.
class CacheFixture : public testing::Test {
protected:
    CacheFixture() {
        std::filesystem::create_directories(kDataDirectory);
        Shell("mount -t tmpfs -o size=40m,nr_inodes=20 tmpfs " + kDataDirectory);
    }

    static void FillDisk() { Shell("! cat /dev/zero >" + kDataDirectory + "/filler"); }
    static void FreeDisk() { Shell("mount -o remount,size=80m,nr_inodes=40 " + kDataDirectory); }

    void Start(Clock& clock = Clock::System()) {
        LV_STATUSCODE status = LV_FAILURE;
        engine.emplace(registrar, flows, replay, delivered, interfaces, status, clock);
        EXPECT_EQ(status, LV_SUCCESS);
    }

    // The next records of the replay queue, or as many as came. Unless told otherwise, it tells the engine that they
    // have been delivered, as the exporter does.
    std::vector<std::shared_ptr<PYXObject>> TakeReplayed(size_t count, bool deliver = true) {
        std::vector<std::shared_ptr<PYXObject>> records;
        EXPECT_TRUE(WaitUntil([&] {
            for (std::shared_ptr<PYXObject> record; records.size() < count && replay.Pop(record) == LV_SUCCESS;) {
                records.push_back(record);
                if (deliver && record->cacheRow) {
                    delivered.Add(*record->cacheRow);
                }
            }
            return records.size() == count;
        }));
        return records;
    }

    LogCapture log;
    FakeRegistrar registrar;
    FlowQueue flows{100};
    ReplayQueue replay{100};
    DeliveredRows delivered;
    InterfaceQueue interfaces{100};
    TestClock fastClock{600}; // A minute takes a tenth of a second.
    std::optional<CCacheEngine> engine;
};
