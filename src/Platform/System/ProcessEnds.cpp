#include "Platform/System/ProcessEnds.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <array>

#include "Platform/System/OpenFiles.h"

namespace {

int pidfdOpen(uint32_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

} // namespace

ProcessEnds::ProcessEnds() : m_ready(epoll_create1(EPOLL_CLOEXEC)) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        m_highestDescriptor = static_cast<int>(limit.rlim_cur) - static_cast<int>(OpenFiles::kNeeded);
    }
}

// The kernel gives out the lowest free number, so a high one says that many descriptors are open.
std::optional<ProcessEnds::Watch> ProcessEnds::Start(uint32_t pid) {
    if (!m_ready) {
        return std::nullopt;
    }
    UniqueFd process(pidfdOpen(pid));
    if (!process || process.Get() > m_highestDescriptor) {
        return std::nullopt;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u32 = pid;
    if (epoll_ctl(m_ready.Get(), EPOLL_CTL_ADD, process.Get(), &event) != 0) {
        return std::nullopt;
    }
    return Watch(std::move(process));
}

// A process that has ended stays readable, so each is reported once only.
void ProcessEnds::TakeEnded(const std::function<void(uint32_t pid)>& ended) {
    std::array<epoll_event, 64> events;
    for (int count = static_cast<int>(events.size()); m_ready && count == static_cast<int>(events.size());) {
        count = epoll_wait(m_ready.Get(), events.data(), static_cast<int>(events.size()), 0);
        for (int index = 0; index < count; ++index) {
            ended(events[index].data.u32);
        }
    }
}
