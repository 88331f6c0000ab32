#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "Common/ConditionEvent.h"
#include "Platform/Runtime/Status.h"

// A service that owns one worker thread and is started once. Start and Stop belong to the owner's thread. A derived
// class calls Stop in its own destructor, since the thread uses members that are gone by the time this one runs.
class Startable {
public:
    enum State : int32_t { STARTING = 0, RUNNING = 1, STOPPING = 2, STOPPED = 3 };

    explicit Startable(std::string name) : m_name(std::move(name)) {}
    virtual ~Startable() { Startable::Stop(); }

    virtual LV_STATUSCODE Start();
    virtual LV_STATUSCODE Stop();
    State GetState() const { return m_state; }

protected:
    virtual LV_STATUSCODE threadproc() = 0;

    // Set by Stop and never reset; the thread includes it in its waits.
    boost_ext::condition_event& stopEvent() { return m_stopEvent; }

private:
    const std::string m_name;
    boost_ext::condition_event m_stopEvent{false};
    std::atomic<State> m_state = STOPPED;
    std::thread m_thread;
};
