#include "ProgramCost.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

namespace {

// Those of the collector's hooks.
constexpr std::array kHooks = {
    BPF_CGROUP_SOCK_OPS,          BPF_CGROUP_INET_INGRESS,  BPF_CGROUP_INET_EGRESS,   BPF_CGROUP_INET_SOCK_CREATE,
    BPF_CGROUP_INET_SOCK_RELEASE, BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_INET4_GETPEERNAME,
    BPF_CGROUP_INET6_GETPEERNAME, BPF_CGROUP_UDP4_SENDMSG,  BPF_CGROUP_UDP6_SENDMSG,  BPF_CGROUP_UDP4_RECVMSG,
    BPF_CGROUP_UDP6_RECVMSG,
};

void check(int result, const char* doing) {
    if (result < 0) {
        throw std::runtime_error(std::string("Could not ") + doing);
    }
}

ProgramRuns runsOf(int cgroup, bpf_attach_type hook) {
    std::array<uint32_t, 16> ids{};
    uint32_t count = ids.size();
    check(bpf_prog_query(cgroup, hook, 0, nullptr, ids.data(), &count), "list the programs of a cgroup");
    ProgramRuns runs{libbpf_bpf_attach_type_str(hook)};
    for (uint32_t index = 0; index < count; ++index) {
        const UniqueFd program(bpf_prog_get_fd_by_id(ids[index]));
        check(program.Get(), "open a program");
        bpf_prog_info info{};
        uint32_t size = sizeof info;
        check(bpf_obj_get_info_by_fd(program.Get(), &info, &size), "read a program's statistics");
        runs.count += info.run_cnt;
        runs.nanoseconds += info.run_time_ns;
    }
    return runs;
}

} // namespace

UniqueFd EnableRunStatistics() {
    UniqueFd statistics(bpf_enable_stats(BPF_STATS_RUN_TIME));
    check(statistics.Get(), "switch on the run-time statistics of the kernel's programs");
    return statistics;
}

std::vector<ProgramRuns> AttachedProgramRuns(const char* cgroup) {
    const UniqueFd directory(open(cgroup, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    check(directory.Get(), "open the cgroup");
    std::vector<ProgramRuns> all;
    for (const bpf_attach_type hook : kHooks) {
        all.push_back(runsOf(directory.Get(), hook));
    }
    return all;
}

void AddRunsBetween(const std::vector<ProgramRuns>& before, const std::vector<ProgramRuns>& after,
                    std::vector<ProgramRuns>& total) {
    for (size_t index = 0; index < std::min(before.size(), after.size()); ++index) {
        const auto found = std::find_if(total.begin(), total.end(),
                                        [&](const ProgramRuns& runs) { return runs.hook == after[index].hook; });
        ProgramRuns& sum = found != total.end() ? *found : total.emplace_back(ProgramRuns{after[index].hook});
        sum.count += after[index].count - before[index].count;
        sum.nanoseconds += after[index].nanoseconds - before[index].nanoseconds;
    }
}
