#pragma once

#include "Agent/PlatformFramework/KDF.h"

// Holds the start of the service back until the flow collector can be loaded. Main thread only.
class CollectorGate {
public:
    // `shutdown` is a manual-reset event.
    CollectorGate(PyxApiFactory createApi, boost_ext::condition_event& shutdown, Clock& clock = Clock::System())
        : m_createApi(std::move(createApi)), m_shutdown(shutdown), m_clock(clock) {}

    // Returns when the collector has loaded or a shutdown is requested; false when the process must exit instead. A
    // failed load is tried again every two minutes, since nothing on this system announces that it may succeed now.
    bool monitorKdfPolicyFile();

private:
    enum class Load { Done, Failed, Impossible };

    Load loadKDF();
    Load poll();

    const PyxApiFactory m_createApi;
    boost_ext::condition_event& m_shutdown;
    Clock& m_clock;
};

// Raises the limit of open files as far as it goes. False, and logged, when the daemon cannot have as many as it needs.
bool HasOpenFilesToStart();

// For a collector that is a kernel module: has the suite's script rebuild it for the running kernel. 0 when the module
// fits afterwards, else 1.
int rebuildKdf();
