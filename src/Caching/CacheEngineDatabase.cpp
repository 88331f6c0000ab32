#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Caching/CacheEngine.h"
#include "Caching/DBMigration.h"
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

// With no room for the file the store stays unconnected until prepareDatabase finds some.
LV_STATUSCODE CCacheEngine::openStore() {
    LV_STATUSCODE status = LV_FAILURE;
    m_store = std::make_unique<CSQLiteEngine>(status, false, m_clock);
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to setup the caching database");
    }
    return status == LV_NO_ROOM ? LV_SUCCESS : status;
}

// Starts over with an empty database and a new key when the one on disk cannot be used.
LV_STATUSCODE CCacheEngine::checkDatabase() {
    if (!m_store->IsConnected() || m_store->IsFreshDB() || validateAndMigrateDB() == LV_SUCCESS) {
        return LV_SUCCESS;
    }
    LOG_ERROR("Failed to migrate DB. Deleting the DB file.");
    cleanUp();
    removeFile(PYXUtils::GetDatabasePath());
    removeFile(PYXUtils::GetKeyFilePath());
    if (initializePlugins() != LV_SUCCESS) {
        LOG_ERROR("Unable to initialize Cache Plugins");
        return LV_FAILURE;
    }
    return openStore();
}

// Runs before every phase, so that what a full disk prevented is made up for.
LV_STATUSCODE CCacheEngine::prepareDatabase() {
    if (!m_databaseReady) {
        // Rows written without the version would be taken for the oldest form at the next start, and be deleted.
        uint32_t version = 0;
        m_databaseReady = m_store->StartSQLiteEngine(true) == LV_SUCCESS &&
                          (m_store->WriteDBSchemaVersion(kSchemaVersion) == LV_SUCCESS ||
                           (m_store->ReadDBSchemaVersion(version) == LV_SUCCESS && version == kSchemaVersion));
    }
    if (!m_databaseReady) {
        LOG_ERROR("Unable to setup the caching database");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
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
        LOG_ERROR("Couldn't connect to DB");
        return LV_FAILURE;
    }
    uint32_t current = 0;
    if (m_store->ReadDBSchemaVersion(current) != LV_SUCCESS) {
        LOG_INFO("Metadata not found. Need to upgrade DB schema");
    }
    if (current > kSchemaVersion) {
        return LV_FAILURE;
    }
    while (current < m_migrationChain.size()) {
        if (m_migrationChain[current]->Upgrade(*m_store, *m_plugins) != LV_SUCCESS) {
            LOG_ERROR("Failed to upgrade db.");
            return LV_FAILURE;
        }
        const uint32_t previous = current;
        if (m_store->ReadDBSchemaVersion(current) != LV_SUCCESS || current <= previous) {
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
