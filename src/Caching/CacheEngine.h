#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Agent/ExportStatus.h"
#include "Agent/RecordQueues.h"
#include "Caching/TimestampIndex.h"
#include "Caching/UnreadableRows.h"
#include "Common/Clock.h"
#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/LossTally.h"

class CCompressionPlugin;
class CDBMigrateBase;
class CObfuscationPlugin;
class CPluginMgr;
class CSQLiteEngine;
struct RowBatch;

// Moves records from the queues into the database while export is not allowed, and from there into the replay queue,
// oldest first, once it is. The agent owns it, and the registrar and the queues outlive it. Construction and Stop
// belong to the owner's thread, the other public operations to any; all the rest runs on the engine's own thread.
class CCacheEngine final : public IExportStatusObserver {
public:
    // Starts the thread. A full disk, a damaged database or a damaged key is logged and is no failure here, nor is a
    // database that cannot be used at all: the records then wait in the queues. The thread waits for a database that
    // another process holds.
    CCacheEngine(IExportStatusRegistrar& registrar, FlowQueue& flowQueue, ReplayQueue& replayQueue,
                 DeliveredRows& delivered, InterfaceQueue& interfaceQueue, LV_STATUSCODE& status,
                 Clock& clock = Clock::System());
    ~CCacheEngine() override;

    // Ends the thread and stores what the three queues hold, so whoever fills them should have stopped before.
    LV_STATUSCODE Stop();
    LV_STATUSCODE SetStopFlag();

    void OnExportStatusChange(EXPORTER_STATUS status) override;
    void OnVPNSharedStateChange(const VPNSharedState&) override {}
    void OnProfileStateChanged() { m_profileChanged.Set(); }
    bool IsExporting() const { return m_exporting; }

private:
    // Every wait of the thread begins with these events.
    enum Event : uint32_t { EVENT_SHUTDOWN, EVENT_PROFILE_CHANGED, EVENT_STATUS_CHANGED };

    static constexpr std::chrono::milliseconds kRetryDelay = std::chrono::minutes(1);
    static constexpr std::chrono::milliseconds kBusyRetryDelay = std::chrono::seconds(1);
    static constexpr uint32_t kRowsPerDeletion = 100;

    LV_STATUSCODE initializePlugins();
    void destroyPlugins();
    void cleanUp();
    void runCatching(void (CCacheEngine::*step)());
    void MainThread();
    uint32_t runPhase();
    uint32_t millisecondsUntil(Clock::TimePoint time) const;

    LV_STATUSCODE whenFree(LV_STATUSCODE (CCacheEngine::*step)());
    void openStore();
    void doWithoutCache();
    LV_STATUSCODE checkDatabase();
    void reportDiscarded(const char* cause, bool countable);
    LV_STATUSCODE prepareDatabase();
    void buildMigrationChain();
    LV_STATUSCODE validateAndMigrateDB();

    LV_STATUSCODE onCaching();
    LV_STATUSCODE cacheNextRecords(uint32_t& timeout);
    LV_STATUSCODE storeQueues(size_t maxFlows);
    LV_STATUSCODE storeReplayQueue();
    template <typename Record>
    LV_STATUSCODE storeFrom(CBoundedQueue<std::shared_ptr<Record>>& queue, size_t maxRecords);
    LV_STATUSCODE storeRecord(const PYXObject& record, std::optional<int64_t> id = {});
    bool encodeRecord(const PYXObject& record);
    void storeKey();
    void storeRemainingRecords();

    LV_STATUSCODE onExporting();
    void startReplay();
    LV_STATUSCODE readBatch(RowBatch& batch);
    void replayNextRow(RowBatch& batch);
    std::shared_ptr<PYXObject> decodeRow(ByteView row);
    void collectDelivered();
    LV_STATUSCODE deleteDelivered();
    void finishReplay();

    void updateRetention();
    void refreshLimits();
    LV_STATUSCODE computeNextPurgeTime();
    bool isAgePurgeDue() const;
    uint32_t getPurgeTimeout() const;
    bool purgeIfDue();
    LV_STATUSCODE purgeByAge();
    LV_STATUSCODE purgeBySize();
    LV_STATUSCODE clean_database(uint32_t& count, std::optional<IdRange> range = {});
    static void reportPurged(uint64_t count);

    IExportStatusRegistrar& m_registrar;
    FlowQueue& m_flowQueue;
    ReplayQueue& m_replayQueue;
    DeliveredRows& m_delivered;
    InterfaceQueue& m_interfaceQueue;
    Clock& m_clock;

    std::atomic<bool> m_exporting = false;
    std::atomic<bool> m_stop = false;
    boost_ext::condition_event m_shutdown;
    boost_ext::condition_event m_profileChanged;
    boost_ext::condition_event m_statusChanged;

    std::unique_ptr<CCompressionPlugin> m_compression;
    std::unique_ptr<CObfuscationPlugin> m_obfuscation;
    std::unique_ptr<CPluginMgr> m_plugins;
    std::unique_ptr<CSQLiteEngine> m_store;
    std::vector<std::unique_ptr<CDBMigrateBase>> m_migrationChain; // Indexed by the version that a step starts from.
    // The database on disk has been migrated, found fresh or replaced. Until then nothing may be written to it.
    bool m_databaseChecked = false;
    bool m_databaseReady = false;
    bool m_phaseFailed = false;
    Bytes m_work;
    Clock::TimePoint m_nextIdleCommit;
    Clock::TimePoint m_nextKeyAttempt;

    // Where a replay stands. A row leaves the table only once the exporter has delivered its record, so a crash at any
    // moment loses no row, and a restart sends again only those that were in flight. Only rows are deleted during a
    // replay, never added, so IDs cannot restart and be mistaken for those in flight; and news of a record from an
    // earlier replay, whose row has been read again since, is not taken for news of the new one.
    struct ReplayProgress {
        uint64_t round = 0;
        std::optional<int64_t> lastRead; // The rows up to this ID have been handed on or dropped.
        std::set<int64_t> inFlight;      // Handed on and not yet delivered.
        std::set<int64_t> done;          // Delivered or dropped, and yet to be deleted; never read again.
        Clock::TimePoint nextDeletion;   // After a failure.
    };
    ReplayProgress m_replay;
    UnreadableRows m_unreadable;

    std::optional<uint32_t> m_retentionSeconds;
    std::optional<int64_t> m_nextPurge; // Seconds since 1970.
    bool m_agePurgePending = false;
    bool m_sizePurgePending = false;
    uint32_t m_sizePurgeRows = kRowsPerDeletion;
    std::optional<Clock::TimePoint> m_nextPurgeAttempt; // After a failure.
    LossTally m_purged;

    std::thread m_thread;
};
