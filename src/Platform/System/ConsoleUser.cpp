#include "Platform/System/ConsoleUser.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <systemd/sd-login.h>

namespace {

constexpr const char* kMainSeat = "seat0";

// The login screen and the lock screen run in sessions too, under accounts of their own.
bool belongsToPerson(const char* session) {
    char* name = nullptr;
    const bool known = sd_session_get_class(session, &name) >= 0;
    const Owned<char, free> sessionClass(name);
    return known && std::string_view(name).starts_with("user");
}

} // namespace

int FindConsoleUser(std::optional<uid_t>& user) {
    user.reset();
    char* name = nullptr;
    uid_t owner = 0;
    const int result = sd_seat_get_active(kMainSeat, &name, &owner);
    const Owned<char, free> session(name);
    if (result >= 0 && belongsToPerson(name)) {
        user = owner;
    }
    // No such seat, or no active session on it.
    return result >= 0 || result == -ENXIO || result == -ENODATA ? 0 : -result;
}

// Watches the seats alone: sessions also come and go with every remote login and scheduled job.
ConsoleUserMonitor::ConsoleUserMonitor(int& error) {
    sd_login_monitor* monitor = nullptr;
    const int result = sd_login_monitor_new("seat", &monitor);
    m_monitor.reset(monitor);
    error = result < 0 ? -result : 0;
}

ConsoleUserMonitor::~ConsoleUserMonitor() = default;

bool ConsoleUserMonitor::WaitForChange() {
    sd_login_monitor* monitor = m_monitor.get();
    if (monitor == nullptr) {
        return false;
    }
    const auto events = static_cast<short>(sd_login_monitor_get_events(monitor));
    return m_stop.Wait(sd_login_monitor_get_fd(monitor), events) == Waker::Result::Ready &&
           sd_login_monitor_flush(monitor) >= 0;
}

void ConsoleUserMonitor::release(sd_login_monitor* monitor) {
    sd_login_monitor_unref(monitor);
}
