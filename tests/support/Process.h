#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/Log.h"

inline constexpr uid_t kNobody = 65534;

// A program that the test runs. It is already executing when the constructor returns, and is killed with the object.
class ChildProcess {
public:
    // With `user`, that is also its group. Its standard input stays open and silent.
    explicit ChildProcess(const std::vector<std::string>& command, std::optional<uid_t> user = {});
    ~ChildProcess();

    pid_t Pid() const { return m_pid; }
    void Signal(int number) const;

    // The exit status, or 128 plus the signal that ended it; nothing if it still runs after `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Standard output and standard error.
    Log& Output() { return m_output; }

private:
    Log m_output;
    UniqueFd m_input;
    pid_t m_pid = 0;
    std::optional<int> m_status;
};

// Makes this process the user's, and its group the user's group, with plain system calls, so that it works in a child
// forked from a process with other threads. Whether it did.
bool BecomeUser(uid_t user);

// Runs a shell command to its end and returns what it printed. Throws when it fails.
std::string Shell(const std::string& command);
