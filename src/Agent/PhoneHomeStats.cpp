#include "Agent/PhoneHomeStats.h"

#include <utility>

#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"

namespace {

constexpr std::chrono::minutes kSizePeriod{15};
constexpr std::chrono::hours kDailyPeriod{24};

} // namespace

CPhoneHomeStats::CPhoneHomeStats(Clock& clock)
    : CBencodeDictionary(true),
      m_clock(clock),
      m_lastSizeReport(clock.SinceBoot()),
      m_lastDailyReport(m_lastSizeReport) {}

LV_STATUSCODE CPhoneHomeStats::collectandReportStatstoPhoneHome() {
    const int64_t flowsBefore = m_flowCount++;
    const BootTime now = m_clock.SinceBoot();
    LV_STATUSCODE status = LV_SUCCESS;
    if (now - m_lastSizeReport > kSizePeriod) {
        m_lastSizeReport = now;
        m_reportedDatabaseSize = LVRuntime::Utils::GetFileSize(PYXUtils::GetDatabasePath());
        status = report();
    }
    if (now - m_lastDailyReport > kDailyPeriod) {
        m_lastDailyReport = now;
        m_reportedDailyFlows = flowsBefore;
        m_flowCount = 0;
        status = report();
    }
    return status;
}

// Handing the file over empties the dictionary, so every report sets all the figures.
LV_STATUSCODE CPhoneHomeStats::report() {
    std::string path;
    if (!PYXUtils::GetPhoneHomeFilePath(path)) {
        LOG_ERROR("Failed to get bencode file");
        return LV_FAILURE;
    }
    SetStreamPath(path);
    Set("DbFile Size", int64_t{m_reportedDatabaseSize});
    Set("Flows per day", m_reportedDailyFlows);
    Set("Enabled", int64_t{1});
    Externalize(true);
    return LV_SUCCESS;
}
