#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "Agent/PYXAgent.h"
#include "Agent/PlatformFramework/KDF.h"
#include "Agent/unix/CollectorGate.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"
#include "Platform/System/ConsoleUser.h"
#include "Platform/System/OpenFiles.h"

namespace {

void printBanner() {
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    const std::string tag = LVRuntime::Utils::GetBuildTag();
    std::cout << "\nKavex Wardline PYX Agent (version " << LVRuntime::Utils::GetBuildVersion()
              << (tag.empty() ? "" : " ") << tag << ")\nCopyright (c) " << 1900 + today.tm_year
              << " Kavex. All rights reserved.\n"
              << std::endl;
}

// What the daemon does with each signal that another process or a terminal can send and that would otherwise end or
// stop it. The faults of its own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) keep their default action.
enum class OnSignal { Stop, DumpState, ReadProfile, Tell };

struct SignalUse {
    int number;
    OnSignal use;
};

// The real-time signals have no fixed numbers, and are told too.
constexpr SignalUse kSignalUses[] = {
    {SIGINT, OnSignal::Stop},        {SIGQUIT, OnSignal::Stop}, {SIGABRT, OnSignal::Stop},
    {SIGTERM, OnSignal::Stop},       {SIGXCPU, OnSignal::Stop}, {SIGUSR1, OnSignal::DumpState},
    {SIGHUP, OnSignal::ReadProfile}, {SIGUSR2, OnSignal::Tell}, {SIGALRM, OnSignal::Tell},
    {SIGVTALRM, OnSignal::Tell},     {SIGPROF, OnSignal::Tell}, {SIGPOLL, OnSignal::Tell},
    {SIGSYS, OnSignal::Tell},        {SIGPWR, OnSignal::Tell},  {SIGSTKFLT, OnSignal::Tell},
    {SIGTSTP, OnSignal::Tell},
};

// Ignored, so that the call that would raise them fails instead and tells why: a write to a closed pipe or socket
// (EPIPE), a write past the limit of a file's size (EFBIG), and the log's writes to a terminal that the daemon does
// not have in the foreground.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ, SIGTTIN, SIGTTOU};

OnSignal useOf(int number) {
    for (const SignalUse& signal : kSignalUses) {
        if (signal.number == number) {
            return signal.use;
        }
    }
    return OnSignal::Tell;
}

std::string nameOf(int number) {
    if (number == SIGRTMAX) {
        return "SIGRTMAX";
    }
    if (number >= SIGRTMIN && number < SIGRTMAX) {
        return number == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
    }
    const char* name = sigabbrev_np(number);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
}

// A terminal's signals, such as the hangup of a closed one, come from the kernel.
std::string senderOf(const siginfo_t& signal) {
    if (signal.si_code == SI_USER || signal.si_code == SI_QUEUE || signal.si_code == SI_TKILL) {
        return "process " + std::to_string(signal.si_pid) + " of user " + std::to_string(signal.si_uid);
    }
    return "the kernel or a terminal";
}

// Threads inherit the mask, so this comes before the first one starts.
sigset_t blockSignals() {
    for (const int number : kIgnoredSignals) {
        std::signal(number, SIG_IGN);
    }
    sigset_t signals;
    sigemptyset(&signals);
    for (const SignalUse& signal : kSignalUses) {
        sigaddset(&signals, signal.number);
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        sigaddset(&signals, number);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// An ordinary thread, since the state dump takes locks and writes the log.
void takeSignals(const std::stop_token& stop, const sigset_t& signals, CPYXAgent& agent,
                 boost_ext::condition_event& shutdown) {
    const std::stop_callback wake(stop, [self = pthread_self()] { pthread_kill(self, SIGUSR1); });
    for (;;) {
        siginfo_t signal{};
        const int number = sigwaitinfo(&signals, &signal);
        if (stop.stop_requested() || (number < 0 && errno != EINTR)) {
            return;
        }
        if (number < 0) {
            continue;
        }
        switch (useOf(signal.si_signo)) {
        case OnSignal::Stop:
            shutdown.Set();
            agent.SignalShutdown();
            break;
        case OnSignal::DumpState:
            agent.PrintInternalStates();
            break;
        case OnSignal::ReadProfile:
            LOG_INFO("%s from %s: the profile is read again", nameOf(signal.si_signo).c_str(),
                     senderOf(signal).c_str());
            agent.ReadProfileAgain();
            break;
        case OnSignal::Tell:
            LOG_WARNING("%s from %s is ignored", nameOf(signal.si_signo).c_str(), senderOf(signal).c_str());
            break;
        }
    }
}

void macAgentRunLoop(const std::stop_token& stop, ConsoleUserMonitor& monitor, CPYXAgent& agent) {
    const std::stop_callback wake(stop, [&] { monitor.Stop(); });
    while (monitor.WaitForChange()) {
        agent.OnConsoleUserChange();
    }
}

int runDaemon(bool serviceMode) {
    const sigset_t signals = blockSignals();
    // Before the agent's watches of processes take their share of the limit.
    OpenFiles::RaiseLimit();
    if (!serviceMode && !HasOpenFilesToStart()) {
        return EXIT_FAILURE;
    }
    boost_ext::condition_event shutdown(false);
    CPYXAgent agent(CKDF::GetInstance(), serviceMode);
    const std::jthread signalThread(takeSignals, signals, std::ref(agent), std::ref(shutdown));

    if (serviceMode && !CollectorGate(CPyxApiClassFactory::CreateInstance, shutdown).monitorKdfPolicyFile()) {
        return EXIT_FAILURE;
    }

    int error = 0;
    ConsoleUserMonitor consoleUser(error);
    if (error != 0) {
        LOG_ERROR("SCDynamicStoreCreate error = %d: the console user cannot be followed: %s", error,
                  OpenFiles::ErrorText(error).c_str());
    }
    const std::jthread consoleUserThread(macAgentRunLoop, std::ref(consoleUser), std::ref(agent));

    return shutdown.IsSignalled() ? EXIT_SUCCESS : agent.MainThreadProc();
}

} // namespace

// Any first argument but these two, such as the suite's "-execv_instance", has no effect.
int main(int argc, char** argv) {
    const std::string_view option = argc > 1 ? argv[1] : "";
    if (argc == 2 && option == "-v") {
        printBanner();
        return EXIT_SUCCESS;
    }
    ILogger::Initialize("kwl_pyxagent", true);
    try {
        return runDaemon(option != "-console");
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
        return EXIT_FAILURE;
    }
}
