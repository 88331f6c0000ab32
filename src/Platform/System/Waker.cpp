#include "Platform/System/Waker.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

Waker::Waker() : m_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!m_event) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void Waker::Wake() {
    eventfd_write(m_event.Get(), 1);
}

void Waker::Reset() {
    eventfd_t count = 0;
    eventfd_read(m_event.Get(), &count);
}

Waker::Result Waker::Wait(int fd, short events, Timeout timeout) const {
    std::array<pollfd, 2> watched{{{m_event.Get(), POLLIN, 0}, {fd, events, 0}}};
    const int milliseconds = timeout ? static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT_MAX)) : -1;
    const auto ready = TEMP_FAILURE_RETRY(poll(watched.data(), watched.size(), milliseconds));
    if (ready <= 0) {
        return ready == 0 ? Result::TimedOut : Result::Failed;
    }
    return watched[0].revents != 0 ? Result::Woken : Result::Ready;
}
