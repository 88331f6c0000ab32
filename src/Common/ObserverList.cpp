/*
 * Wraps a Boost signal so that it carries untyped observer pointers. Emit hands one callable to
 * the signal, which passes it to the connected Slots, and a Slot applies it to its own pointer.
 * Disconnect builds an equal Slot and relies on the comparison to find the connected one.
 */
#include "Common/ObserverList.h"

#include <boost/signals2/signal.hpp>

#include "Platform/Runtime/Logger.h"

namespace {

using Call = std::function<void(void*)>;

// Comparable, which is how the signal finds it again.
struct Slot {
    void* observer;

    void operator()(const Call& call) const { call(observer); }
    bool operator==(const Slot&) const = default;
};

} // namespace

struct UntypedObserverList::Signal : boost::signals2::signal<void(const Call&)> {};

UntypedObserverList::UntypedObserverList() : m_signal(std::make_unique<Signal>()) {}

// Defined here because destroying m_signal needs the complete Signal type.
UntypedObserverList::~UntypedObserverList() = default;

LV_STATUSCODE UntypedObserverList::Connect(void* observer) {
    try {
        m_signal->connect(Slot{observer});
    } catch (const std::exception& error) {
        LOG_ERROR("Failed to connect the signal to the passed slot as %s", error.what());
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE UntypedObserverList::Disconnect(void* observer) {
    try {
        m_signal->disconnect(Slot{observer});
    } catch (const std::exception& error) {
        LOG_ERROR("Failed to disconnect the signal to the passed slot as %s", error.what());
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

void UntypedObserverList::Emit(const Call& call) const {
    (*m_signal)(call);
}
