#pragma once

#include "support/Process.h"

// The real daemon. It has finished its start-up when the constructor returns.
class Daemon : public ChildProcess {
public:
    enum Mode { CONSOLE, SERVICE };

    static std::string Path();

    // `launcher`, when given, goes before the daemon's command and runs it.
    explicit Daemon(Mode mode = CONSOLE, const std::vector<std::string>& launcher = {});

    // The lines of a fresh state dump.
    std::string State();
    [[nodiscard]] bool WaitForState(std::string_view text);

    // Its exit status after SIGTERM; nothing if that takes more than five seconds.
    std::optional<int> Stop();
};

// The committed rows of the cache, counted without getting in the daemon's way; -1 while that is not possible.
int64_t CachedRows();
