#include "Caching/DBMigration.h"

#include "Caching/PluginMgr/ObfuscationManager.h"
#include "Caching/SQLiteEngine.h"
#include "Platform/Runtime/Logger.h"

namespace {

// Rolls back unless it was committed.
class UpgradeTransaction {
public:
    explicit UpgradeTransaction(CSQLiteEngine& store) : m_store(store) {
        m_store.executeStatement("BEGIN TRANSACTION");
    }

    ~UpgradeTransaction() {
        if (!m_committed) {
            m_store.executeStatement("ROLLBACK TRANSACTION");
        }
    }

    LV_STATUSCODE Commit(uint32_t version, const char* complaint) {
        LV_STATUSCODE status = m_store.WriteDBSchemaVersion(version);
        if (status == LV_SUCCESS) {
            status = m_store.executeStatement("END TRANSACTION");
        }
        m_committed = status == LV_SUCCESS;
        if (status != LV_SUCCESS && status != LV_BUSY) {
            LOG_ERROR("%s", complaint);
        }
        return status;
    }

private:
    CSQLiteEngine& m_store;
    bool m_committed = false;
};

constexpr const char* kVersionNotWritten =
    "Writing the updated version to the MetaData table failed. Rolling back transaction to last stable state";

LV_STATUSCODE transformRow(CSQLiteEngine& store, CPluginMgr& plugins, RecordTransformer transformer, int64_t id) {
    Bytes input;
    if (const LV_STATUSCODE status = store.ReadSingleEntry(id, input); status != LV_SUCCESS) {
        return status;
    }
    if (plugins.ProcessBackward(input) != LV_SUCCESS) {
        return LV_SUCCESS;
    }
    Bytes output(input.size() + kMaxRecordGrowth);
    size_t size = 0;
    if (const LV_STATUSCODE status = transformer(input, output, size); status != LV_SUCCESS) {
        return status;
    }
    output.resize(size);
    if (const LV_STATUSCODE status = plugins.ProcessForward(output); status != LV_SUCCESS) {
        LOG_ERROR("Couldn't process entry. Error: %d", status);
        return LV_SUCCESS;
    }
    return store.UpdateSingleEntry(id, output);
}

} // namespace

LV_STATUSCODE CUpgrade0To1Impl::Upgrade(CSQLiteEngine& store, CPluginMgr&) {
    UpgradeTransaction transaction(store);
    if (const LV_STATUSCODE status = store.CreateMetaDataTable(); status != LV_SUCCESS) {
        if (status != LV_BUSY) {
            LOG_ERROR("MetaData table creation failed. Rolling back transaction to last stable state");
        }
        return status;
    }
    return transaction.Commit(1, kVersionNotWritten);
}

LV_STATUSCODE CUpgradeDummyImpl::Upgrade(CSQLiteEngine& store, CPluginMgr&) {
    return UpgradeTransaction(store).Commit(
        m_targetVersion,
        "Writing the updated version to the MetaData table failed. Rolling back transaction to last stable state.");
}

LV_STATUSCODE CUpgradeRowsBase::Upgrade(CSQLiteEngine& store, CPluginMgr& plugins) {
    UpgradeTransaction transaction(store);
    if (const LV_STATUSCODE status = transformRows(store, plugins, m_transformer); status != LV_SUCCESS) {
        if (status != LV_BUSY) {
            LOG_ERROR("Transforming Rows failed, error: %d. Rolling back transaction to last stable state", status);
        }
        return status;
    }
    return transaction.Commit(m_targetVersion, kVersionNotWritten);
}

LV_STATUSCODE transformRows(CSQLiteEngine& store, CPluginMgr& plugins, RecordTransformer transformer) {
    std::optional<int64_t> id;
    LV_STATUSCODE status = store.GetMinValue(CSQLiteEngine::Column::ID, id);
    if (status != LV_SUCCESS && status != LV_BUSY) {
        LOG_ERROR("Couldn't get starting ID. Error: %d", status);
    }
    while (status == LV_SUCCESS && id) {
        const int64_t current = *id;
        status = transformRow(store, plugins, transformer, current);
        const std::optional<IdRange> rest = IdRange::Above(current);
        id.reset();
        if (status == LV_SUCCESS && rest) {
            status = store.GetMinValue(CSQLiteEngine::Column::ID, id, *rest);
        }
    }
    return status;
}
