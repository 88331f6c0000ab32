#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/System/UniqueFd.h"

// What the kernel's programs on a cgroup cost, from the kernel's own run-time statistics. Counting costs each run two
// clock readings, so it is on only while the descriptor of EnableRunStatistics is open, and the rounds that compare
// rates run without it.

struct ProgramRuns {
    std::string hook; // The attach point, as libbpf names it.
    uint64_t count = 0;
    uint64_t nanoseconds = 0;
};

UniqueFd EnableRunStatistics();

// The totals so far of the programs attached to the cgroup, one entry for each hook that has any.
std::vector<ProgramRuns> AttachedProgramRuns(const char* cgroup);

// What ran between two readings of AttachedProgramRuns, added to `total`.
void AddRunsBetween(const std::vector<ProgramRuns>& before, const std::vector<ProgramRuns>& after,
                    std::vector<ProgramRuns>& total);
