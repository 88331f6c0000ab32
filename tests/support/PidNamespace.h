#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/System/UniqueFd.h"
#include "support/Process.h"

// A pid namespace of the test's own, in which a pid that has been given up can be handed to the next program. The
// programs that the constructing thread starts while it lives are in it, and end with it. Throws when it fails.
class PidNamespace {
public:
    PidNamespace();
    ~PidNamespace();

    // Put before a command, it runs that with the process table of its own namespace at /proc, as a program that looks
    // its neighbours up there must have it.
    static std::vector<std::string> OwnProcLauncher() { return {"unshare", "--mount-proc"}; }

    // The pid of a program of the namespace as the namespace's members see it.
    static pid_t PidInside(pid_t pid);

    // The next program that the constructing thread starts gets this pid, as long as no other program of the namespace
    // starts one first and the pid is free.
    void GiveNext(pid_t inside) const;

private:
    UniqueFd m_home;
    std::optional<ChildProcess> m_first; // The namespace ends with it.
};
