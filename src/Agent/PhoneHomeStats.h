#pragma once

#include "Common/Clock.h"
#include "PhoneHome/Bencode.h"
#include "Platform/Runtime/Status.h"

// The usage figures that the suite's feedback module picks up from a file. Listener thread only.
class CPhoneHomeStats final : public CBencodeDictionary {
public:
    explicit CPhoneHomeStats(Clock& clock = Clock::System());

    // Counts one flow, and writes the file if the period of a figure has ended.
    LV_STATUSCODE collectandReportStatstoPhoneHome();

private:
    LV_STATUSCODE report();

    Clock& m_clock;
    // On the clock that runs on while the machine sleeps, so that a day on a laptop is not many days.
    BootTime m_lastSizeReport;
    BootTime m_lastDailyReport;
    uint32_t m_reportedDatabaseSize = 0;
    int64_t m_reportedDailyFlows = 0;
    int64_t m_flowCount = 0;
};
