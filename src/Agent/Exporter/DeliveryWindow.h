#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "Agent/IPFIX/Converter.h"
#include "Agent/PYXObject.h"
#include "Common/Clock.h"

// The records written to the collector since it last proved that it still holds the session that they went to. A
// DTLS collector that restarts without a word takes a session with it, and every write into it succeeds all the
// same; so these records are kept until a session check answers, and handed back, to be sent again, when none does.
// Over UDP nothing more can be known than that a message went out, so a record is delivered once written. A replayed
// record leaves the cache only when it is delivered. Exporter thread only.
class DeliveryWindow {
public:
    // While records flow, the collector is asked this often whether it still holds the session. A silent one is noticed
    // within this time and the check's own limit.
    static constexpr std::chrono::seconds kCheckInterval{3};

    // A check that closes the session costs the collector a full handshake, so that one is asked only this often, or
    // sooner when the window is full: at up to 33 records a second, one handshake a minute. The records sent again
    // after a lost session are checked after kCheckInterval all the same, so that no second loss sends them a third
    // time.
    static constexpr std::chrono::seconds kClosingCheckInterval{60};

    // Bounds the memory and what a lost session makes us send again. Nothing more goes out before a check.
    static constexpr size_t kMostRecords = 2000;

    DeliveryWindow(DeliveredRows& delivered, Clock& clock) : m_delivered(delivered), m_clock(clock) {}

    // Whether records wait for a check, or are delivered once written, and whether a check closes the session. Given
    // with every new transport, and whenever the way of checking may have changed, while the window is empty.
    void SetChecked(bool checked, bool byClosing);

    void Written(std::span<const std::shared_ptr<PYXObject>> records);
    template <typename Record>
    void Written(const std::vector<std::shared_ptr<Record>>& records) {
        const std::vector<std::shared_ptr<PYXObject>> objects(records.begin(), records.end());
        Written(std::span(objects));
    }

    bool IsEmpty() const { return m_records.empty(); }
    size_t Size() const { return m_records.size(); }

    // Never while the window is empty, so an idle collector is not asked.
    Clock::TimePoint CheckTime() const;
    bool IsCheckDue(Clock::TimePoint now) const { return !IsEmpty() && now >= CheckTime(); }

    // The check has answered: the records arrived.
    void Confirm();

    // Records that can never be sent are as finished as those that arrived.
    void GivenUp(const FlowList& records);

    // Oldest first, for the records to be sent again.
    std::vector<std::shared_ptr<PYXObject>> TakeUnconfirmed();

private:
    void deliver(const PYXObject& record);

    DeliveredRows& m_delivered;
    Clock& m_clock;
    bool m_checked = false;
    std::chrono::seconds m_checkInterval = kCheckInterval;
    bool m_resent = false; // Records were taken back unconfirmed, and no check has answered since.
    std::vector<std::shared_ptr<PYXObject>> m_records;
    Clock::TimePoint m_firstWritten;
};
