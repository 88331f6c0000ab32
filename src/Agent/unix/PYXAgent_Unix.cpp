#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stop_token>
#include <string_view>
#include <thread>

#include "Agent/PYXAgent.h"
#include "Agent/PlatformFramework/KDF.h"
#include "Agent/unix/CollectorGate.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"
#include "Platform/System/ConsoleUser.h"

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

// Threads inherit the mask, so this comes before the first one starts.
sigset_t blockSignals() {
    std::signal(SIGPIPE, SIG_IGN); // Whoever reads the log may go away.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int number : {SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGXCPU, SIGUSR1}) {
        sigaddset(&signals, number);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// An ordinary thread, since the state dump takes locks and writes the log.
void takeSignals(const std::stop_token& stop, const sigset_t& signals, CPYXAgent& agent,
                 boost_ext::condition_event& shutdown) {
    const std::stop_callback wake(stop, [self = pthread_self()] { pthread_kill(self, SIGUSR1); });
    for (int number = 0; sigwait(&signals, &number) == 0 && !stop.stop_requested();) {
        if (number == SIGUSR1) {
            agent.PrintInternalStates();
        } else {
            shutdown.Set();
            agent.SignalShutdown();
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
    boost_ext::condition_event shutdown(false);
    CPYXAgent agent(CKDF::GetInstance(), serviceMode);
    const std::jthread signalThread(takeSignals, signals, std::ref(agent), std::ref(shutdown));

    if (serviceMode && !CollectorGate(CPyxApiClassFactory::CreateInstance, shutdown).monitorKdfPolicyFile()) {
        return EXIT_FAILURE;
    }

    int error = 0;
    ConsoleUserMonitor consoleUser(error);
    if (error != 0) {
        LOG_ERROR("SCDynamicStoreCreate error = %d", error);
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
