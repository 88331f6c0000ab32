#include "support/PidNamespace.h"

#include <fcntl.h>
#include <sched.h>

#include <stdexcept>

#include "support/Files.h"

PidNamespace::PidNamespace() : m_home(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC)) {
    if (!m_home || unshare(CLONE_NEWPID) != 0) {
        throw std::runtime_error("Cannot make a pid namespace");
    }
    m_first.emplace(std::vector<std::string>{"sleep", "infinity"});
}

PidNamespace::~PidNamespace() {
    setns(m_home.Get(), CLONE_NEWPID);
}

// The line lists the pid in every namespace from ours inwards.
pid_t PidNamespace::PidInside(pid_t pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t line = status.find("\nNSpid:");
    if (line == std::string::npos) {
        throw std::runtime_error("No pids in namespaces for " + std::to_string(pid));
    }
    const size_t end = status.find('\n', line + 1);
    const size_t last = status.find_last_of('\t', end);
    return std::stoi(status.substr(last + 1, end - last - 1));
}

// The kernel takes the number from whoever writes it, so the writer must be a member.
void PidNamespace::GiveNext(pid_t inside) const {
    Shell("echo " + std::to_string(inside - 1) + " >/proc/sys/kernel/ns_last_pid");
}
