#pragma once

#include <functional>
#include <memory>

#include "Platform/Runtime/Status.h"

// Keeps Boost.Signals2, which is slow to compile, out of the headers. Use ObserverList.
class UntypedObserverList {
public:
    UntypedObserverList();
    ~UntypedObserverList();

    LV_STATUSCODE Connect(void* observer);
    LV_STATUSCODE Disconnect(void* observer);
    void Emit(const std::function<void(void*)>& call) const;

private:
    struct Signal;
    const std::unique_ptr<Signal> m_signal;
};

// Observers that are called on the emitting thread, in the order in which they connected. Any thread. Disconnect does
// not wait for a call that is under way on another thread.
template <typename Observer>
class ObserverList {
public:
    LV_STATUSCODE Connect(Observer* observer) { return m_list.Connect(observer); }
    LV_STATUSCODE Disconnect(Observer* observer) { return m_list.Disconnect(observer); }

    template <typename Method, typename... Arguments>
    void Emit(Method method, const Arguments&... arguments) const {
        m_list.Emit([&](void* observer) { (static_cast<Observer*>(observer)->*method)(arguments...); });
    }

private:
    UntypedObserverList m_list;
};
