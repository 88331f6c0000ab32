#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>

#include "Platform/System/UniqueFd.h"

// Tells which of many processes have ended since it was last asked, in one system call for all of them, so that
// whoever keeps facts about a process need not ask the kernel about it each time it uses them. A process is watched
// for as long as its Watch lives. One thread at a time.
class ProcessEnds {
public:
    // Stands for one process, never for a later one with its pid.
    class Watch {
    public:
        explicit Watch(UniqueFd process) : m_process(std::move(process)) {}

    private:
        UniqueFd m_process;
    };

    ProcessEnds();

    // Nothing when the process has already gone, or when watching it would take descriptors that the rest of the
    // daemon may need; the caller then asks about it each time.
    std::optional<Watch> Start(uint32_t pid);

    // Each watched process that has ended since the last call, once, by its pid.
    void TakeEnded(const std::function<void(uint32_t pid)>& ended);

private:
    UniqueFd m_ready;
    int m_highestDescriptor = INT_MAX;
};
