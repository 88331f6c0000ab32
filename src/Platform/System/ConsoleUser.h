#pragma once

#include <sys/types.h>

#include <optional>

#include "Platform/Runtime/Owned.h"
#include "Platform/System/Waker.h"

struct sd_login_monitor;

// The user of the main seat's active session. There is none at the login screen, nor on a machine without a seat.
// Returns 0 or an errno. Any thread.
int FindConsoleUser(std::optional<uid_t>& user);

// Tells one thread when the console user may have changed.
class ConsoleUserMonitor {
public:
    // `error` becomes 0, or the errno that keeps the monitor from working.
    explicit ConsoleUserMonitor(int& error);
    ~ConsoleUserMonitor();

    // Blocks until there is a change. False once stopped, and at once when the monitor does not work.
    bool WaitForChange();

    // For good. Any thread.
    void Stop() { m_stop.Wake(); }

private:
    static void release(sd_login_monitor* monitor);

    Waker m_stop;
    Owned<sd_login_monitor, release> m_monitor;
};
