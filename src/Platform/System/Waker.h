#pragma once

#include <chrono>
#include <optional>

#include "Platform/System/UniqueFd.h"

// Lets one thread sleep on a descriptor until another thread wakes it. It stays woken until Reset.
class Waker {
public:
    enum class Result { Ready, Woken, TimedOut, Failed };
    using Timeout = std::optional<std::chrono::milliseconds>;

    // Throws std::system_error when the process is out of descriptors.
    Waker();

    void Wake();
    void Reset();

    // Waits for the poll(2) `events` on `fd`, or for an error on it. Being woken goes first.
    Result Wait(int fd, short events, Timeout timeout = {}) const;
    Result Sleep(Timeout timeout) const { return Wait(-1, 0, timeout); }

    // Readable while woken, for a thread that polls several descriptors itself.
    int Descriptor() const { return m_event.Get(); }

private:
    UniqueFd m_event;
};
