/*
 * Holds written records until Confirm adds their cache rows to the delivered ones, or
 * TakeUnconfirmed hands them back with nothing added.
 */
#include "Agent/Exporter/DeliveryWindow.h"

#include <utility>

#include "Agent/PYXFlowObject.h"

void DeliveryWindow::SetChecked(bool checked, bool byClosing) {
    m_checked = checked;
    m_checkInterval = byClosing ? kClosingCheckInterval : kCheckInterval;
}

void DeliveryWindow::Written(std::span<const std::shared_ptr<PYXObject>> records) {
    if (!m_checked) {
        for (const auto& record : records) {
            deliver(*record);
        }
        return;
    }
    // The oldest record sets the check time; later writes don't postpone it.
    if (m_records.empty()) {
        m_firstWritten = m_clock.Now();
    }
    m_records.insert(m_records.end(), records.begin(), records.end());
}

Clock::TimePoint DeliveryWindow::CheckTime() const {
    if (m_records.empty()) {
        return Clock::TimePoint::max();
    }
    // A full window is due at once, since its first write already lies in the past.
    if (m_records.size() >= kMostRecords) {
        return m_firstWritten;
    }
    // With checks by closing, the first write at 100 s is checked at 160 s, but at 103 s after a
    // loss.
    return m_firstWritten + (m_resent ? kCheckInterval : m_checkInterval);
}

void DeliveryWindow::Confirm() {
    for (const auto& record : m_records) {
        deliver(*record);
    }
    m_records.clear();
    m_resent = false;
}

void DeliveryWindow::GivenUp(const FlowList& records) {
    for (const auto& record : records) {
        deliver(*record);
    }
}

std::vector<std::shared_ptr<PYXObject>> DeliveryWindow::TakeUnconfirmed() {
    // Stays set through further losses; only Confirm clears it.
    m_resent = m_resent || !m_records.empty();
    return std::exchange(m_records, {});
}

void DeliveryWindow::deliver(const PYXObject& record) {
    if (record.cacheRow) {
        m_delivered.Add(*record.cacheRow);
    }
}
