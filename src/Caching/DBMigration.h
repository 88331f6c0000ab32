#pragma once

#include "Caching/RecordTransformers.h"

class CPluginMgr;
class CSQLiteEngine;

// One step from an older schema version to a newer one. It runs in a transaction of its own, so an interrupted
// migration resumes at the next start, and one that meets another process's lock (LV_BUSY, not logged) can be tried
// again. The cache engine owns the steps and runs them on its thread.
class CDBMigrateBase {
public:
    virtual ~CDBMigrateBase() = default;

    virtual LV_STATUSCODE Upgrade(CSQLiteEngine& store, CPluginMgr& plugins) = 0;
};

// Adds the table that holds the version.
class CUpgrade0To1Impl final : public CDBMigrateBase {
public:
    LV_STATUSCODE Upgrade(CSQLiteEngine& store, CPluginMgr& plugins) override;
};

// Only records a new version.
class CUpgradeDummyImpl final : public CDBMigrateBase {
public:
    explicit CUpgradeDummyImpl(uint32_t targetVersion) : m_targetVersion(targetVersion) {}

    LV_STATUSCODE Upgrade(CSQLiteEngine& store, CPluginMgr& plugins) override;

private:
    const uint32_t m_targetVersion;
};

// Rewrites every row.
class CUpgradeRowsBase : public CDBMigrateBase {
public:
    LV_STATUSCODE Upgrade(CSQLiteEngine& store, CPluginMgr& plugins) override;

protected:
    CUpgradeRowsBase(RecordTransformer transformer, uint32_t targetVersion)
        : m_transformer(transformer), m_targetVersion(targetVersion) {}

private:
    const RecordTransformer m_transformer;
    const uint32_t m_targetVersion;
};

class CUpgrade9To10Impl final : public CUpgradeRowsBase {
public:
    CUpgrade9To10Impl() : CUpgradeRowsBase(transformLegacyRecord, 10) {}
};

class CUpgrade19To20Impl final : public CUpgradeRowsBase {
public:
    CUpgrade19To20Impl() : CUpgradeRowsBase(transformFlowRecordV1ToV2, 20) {}
};

class CUpgrade29To30Impl final : public CUpgradeRowsBase {
public:
    CUpgrade29To30Impl() : CUpgradeRowsBase(transformFlowRecordV2ToV3, 30) {}
};

// Leaves rows that cannot be decrypted as they are; replay drops them.
LV_STATUSCODE transformRows(CSQLiteEngine& store, CPluginMgr& plugins, RecordTransformer transformer);
