#include "support/Process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <stdexcept>
#include <utility>

#include "support/Files.h"
#include "support/Wait.h"

namespace {

std::pair<UniqueFd, UniqueFd> makePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

} // namespace

// Plain system calls, since the library's wrappers would look for the parent's other threads.
bool BecomeUser(uid_t user) {
    return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setgid, user) == 0 && syscall(SYS_setuid, user) == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, std::optional<uid_t> user) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    auto [inputRead, inputWrite] = makePipe();
    auto [failureRead, failureWrite] = makePipe();

    m_pid = fork();
    if (m_pid == 0) {
        dup2(inputRead.Get(), STDIN_FILENO);
        dup2(m_output.Descriptor(), STDOUT_FILENO);
        dup2(m_output.Descriptor(), STDERR_FILENO);
        if (!user || BecomeUser(*user)) {
            execvp(arguments[0], arguments.data());
        }
        _exit(static_cast<int>(write(failureWrite.Get(), "!", 1)));
    }
    m_input = std::move(inputWrite);
    failureWrite.Reset();
    char failure = 0;
    if (m_pid < 0 || read(failureRead.Get(), &failure, 1) != 0) {
        throw std::runtime_error("Cannot run " + command[0]);
    }
    // The pipe closes part of the way through exec, before the new program has its arguments.
    const std::string commandLine = "/proc/" + std::to_string(m_pid) + "/cmdline";
    (void)WaitUntil([&] { return !ReadFile(commandLine).empty() || Wait(0ms); });
}

ChildProcess::~ChildProcess() {
    Signal(SIGKILL);
    Wait();
}

void ChildProcess::Signal(int number) const {
    if (!m_status) {
        kill(m_pid, number);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
    int status = 0;
    if (!m_status && WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit)) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_status;
}

std::string Shell(const std::string& command) {
    ChildProcess shell({"sh", "-c", command});
    if (shell.Wait() != 0) {
        throw std::runtime_error("Failed: " + command + "\n" + shell.Output().Text());
    }
    return shell.Output().Text();
}
