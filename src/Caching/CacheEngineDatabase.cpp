#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Caching/CacheEngine.h"
#include "Caching/DBMigration.h"
#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Caching/SQLiteEngine.h"
#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"

namespace {

std::unique_ptr<CDBMigrateBase> makeStepFrom(uint32_t version) {
    switch (version) {
    case 0:
        return std::make_unique<CUpgrade0To1Impl>();
    case 8:
        return std::make_unique<CUpgrade9To10Impl>();
    case 18:
        return std::make_unique<CUpgrade19To20Impl>();
    case 28:
        return std::make_unique<CUpgrade29To30Impl>();
    default:
        return std::make_unique<CUpgradeDummyImpl>(version + 1);
    }
}

void removeFile(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_ERROR("Unable to remove %s: %s", path.c_str(), std::strerror(errno));
    }
}

} // namespace

// A backup or an administrator may hold the database for minutes. Meanwhile nothing can be learnt of it, and nothing
// may be concluded: the step is tried again until it gets through, or until shutdown.
LV_STATUSCODE CCacheEngine::whenFree(LV_STATUSCODE (CCacheEngine::*step)()) {
    LV_STATUSCODE status = (this->*step)();
    if (status != LV_BUSY) {
        return status;
    }
    LOG_WARNING("The cache database is in use by another process. Caching and replay wait until it is free");
    const Clock::TimePoint since = m_clock.Now();
    const std::array events{&m_shutdown};
    while (status == LV_BUSY) {
        if (m_clock.WaitForAny(events, kBusyRetryDelay.count()) != WAIT_TIMEOUT) {
            LOG_INFO("Shutdown signaled while waiting for the cache database");
            m_stop = true;
            return status;
        }
        status = (this->*step)();
    }
    LOG_INFO("The cache database is free again after %lld seconds",
             static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(m_clock.Now() - since).count()));
    return status;
}

// With no room for the file the store stays unconnected until prepareDatabase finds some. Another process may hold
// the file; checkDatabase waits for it. Whatever else keeps the file from being opened leaves the daemon without a
// cache.
void CCacheEngine::openStore() {
    LV_STATUSCODE status = LV_FAILURE;
    m_store = std::make_unique<CSQLiteEngine>(status, false, m_clock);
    if (status != LV_SUCCESS && status != LV_BUSY) {
        LOG_ERROR("Unable to setup the caching database");
    }
    if (status != LV_SUCCESS && status != LV_NO_ROOM && status != LV_BUSY) {
        doWithoutCache();
    }
}

// What keeps the cache from being used is what the administrator has made or must look at, such as an immutable file,
// so it is not tried again behind their back, nor told again.
void CCacheEngine::doWithoutCache() {
    LOG_ERROR(
        "The cache cannot be used until the daemon restarts. While the network is not trusted, records wait in "
        "memory as far as the queue holds them, and the others are dropped and counted");
    m_store.reset();
}

// Starts over with an empty database and a new key when the one on disk cannot be used, or when its key could not be
// read, so that none of its rows could be decrypted. One that another process holds is left as it is: LV_BUSY.
LV_STATUSCODE CCacheEngine::checkDatabase() {
    LV_STATUSCODE status = LV_SUCCESS;
    bool keyUnreadable = false;
    TableFlaw flaw;
    if (m_store->IsConnected()) {
        bool fresh = false;
        status = m_store->StartSQLiteEngine(false);
        if (status == LV_SUCCESS) {
            status = m_store->IsFreshDB(fresh);
        }
        keyUnreadable = status == LV_SUCCESS && !fresh && m_obfuscation->KeyWasUnreadable();
        if (status == LV_SUCCESS && !fresh && !keyUnreadable) {
            status = m_store->FindFlaw(flaw);
        }
        if (keyUnreadable || !flaw.text.empty()) {
            status = status == LV_BUSY ? status : LV_FAILURE;
        } else if (status == LV_SUCCESS && !fresh) {
            status = validateAndMigrateDB();
        }
    }
    m_databaseChecked = status == LV_SUCCESS;
    if (status == LV_SUCCESS || status == LV_BUSY) {
        return status;
    }
    if (!keyUnreadable) {
        LOG_ERROR("Failed to migrate DB. Deleting the DB file.");
    }
    reportDiscarded(keyUnreadable        ? "its key cannot be read"
                    : !flaw.text.empty() ? flaw.text.c_str()
                                         : "it cannot be read or upgraded",
                    flaw.recordsCountable);
    cleanUp();
    removeFile(PYXUtils::GetDatabasePath());
    removeFile(PYXUtils::GetKeyFilePath());
    if (initializePlugins() != LV_SUCCESS) {
        LOG_ERROR("Unable to initialize Cache Plugins");
        return LV_FAILURE;
    }
    openStore();
    m_databaseChecked = true;
    return LV_SUCCESS;
}

// What the records were is beyond knowing, but not how many went. Whatever stands in place of their table does not
// hold them.
void CCacheEngine::reportDiscarded(const char* cause, bool countable) {
    uint32_t rows = 0;
    if (countable && m_store->totalRecords(rows) == LV_SUCCESS) {
        LOG_ERROR("The cache database and its key are discarded with %u cached records, since %s", rows, cause);
        return;
    }
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(PYXUtils::GetDatabasePath(), error);
    LOG_ERROR("The cache database of %ju bytes and its key are discarded, since %s; its records cannot be counted",
              error ? uintmax_t{0} : bytes, cause);
}

// Runs before every phase, so that what a full disk prevented is made up for: LV_NO_ROOM then.
LV_STATUSCODE CCacheEngine::prepareDatabase() {
    LV_STATUSCODE status = LV_SUCCESS;
    if (!m_databaseReady) {
        // Rows written without the version would be taken for the oldest form at the next start, and be deleted.
        status = m_store->StartSQLiteEngine(true);
        if (status == LV_SUCCESS && m_store->WriteDBSchemaVersion(kSchemaVersion) != LV_SUCCESS) {
            uint32_t version = 0;
            status = m_store->ReadDBSchemaVersion(version);
            if (status == LV_SUCCESS && version != kSchemaVersion) {
                status = LV_FAILURE;
            }
        }
        m_databaseReady = status == LV_SUCCESS;
    }
    if (status != LV_SUCCESS && status != LV_BUSY) {
        LOG_ERROR("Unable to setup the caching database");
        return status == LV_NO_ROOM || m_store->IsDiskFull() ? LV_NO_ROOM : LV_FAILURE;
    }
    return status;
}

// Version 29 has no step: its rows are in the current form.
void CCacheEngine::buildMigrationChain() {
    for (uint32_t version = 0; version < kSchemaVersion - 1; ++version) {
        m_migrationChain.push_back(makeStepFrom(version));
    }
}

LV_STATUSCODE CCacheEngine::validateAndMigrateDB() {
    LV_STATUSCODE status = LV_FAILURE;
    if (const CSQLiteEngine test(status, false); status != LV_SUCCESS) {
        if (status != LV_BUSY) {
            LOG_ERROR("Couldn't connect to DB");
        }
        return status == LV_BUSY ? LV_BUSY : LV_FAILURE;
    }
    // A version that cannot be read because of a lock is not a missing one.
    uint32_t current = 0;
    status = m_store->ReadDBSchemaVersion(current);
    if (status == LV_BUSY) {
        return status;
    }
    if (status != LV_SUCCESS) {
        LOG_INFO("Metadata not found. Need to upgrade DB schema");
    }
    if (current > kSchemaVersion) {
        return LV_FAILURE;
    }
    while (current < m_migrationChain.size()) {
        status = m_migrationChain[current]->Upgrade(*m_store, *m_plugins);
        if (status != LV_SUCCESS) {
            if (status != LV_BUSY) {
                LOG_ERROR("Failed to upgrade db.");
            }
            return status == LV_BUSY ? LV_BUSY : LV_FAILURE;
        }
        const uint32_t previous = current;
        status = m_store->ReadDBSchemaVersion(current);
        if (status == LV_BUSY) {
            return status;
        }
        if (status != LV_SUCCESS || current <= previous) {
            LOG_ERROR("Failed to get updated version or migration failed.");
            return LV_FAILURE;
        }
    }
    // This reads every page, and so finds damage. A lack of room for the copy is no reason to give up the rows.
    status = m_store->DefragDB();
    if (status == LV_SUCCESS) {
        LOG_DEBUG(DEBUG_CACHE, LOGLEVEL_INFO, "Defragmentation of cache after migration succeeded.");
    }
    return status == LV_INVALID_ARGUMENT ? status : LV_SUCCESS;
}
