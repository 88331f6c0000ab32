// What the flow collector costs the machine's own traffic: TCP throughput and connection rate to the test host, with
// and without the collector in alternating rounds, and what its kernel programs take of that. Run it inside
// scripts/sandbox.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "Platform/FlowCollector/PyxApi.h"
#include "ProgramCost.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/Traffic.h"
#include "support/Wait.h"

namespace {

constexpr size_t kRounds = 15;
constexpr size_t kStatisticsRounds = 3; // After those that compare rates, which the counting would slow.
constexpr size_t kStreamBytes = 2'000'000'000;
constexpr size_t kConnections = 10'000;

double secondsFor(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One thread works both ends, so that every cycle spent in a hook shows in the result.
double gigabitsPerSecond(const UniqueFd& listener) {
    const UniqueFd client = ClientSocket(SOCK_STREAM, kTestHostIPv4, LocalPort(listener));
    const UniqueFd server = Accept(listener);
    return 8e-9 * kStreamBytes / secondsFor([&] { Transfer(client, server, kStreamBytes); });
}

double connectionsPerSecond(const UniqueFd& listener) {
    const uint16_t port = LocalPort(listener);
    return kConnections / secondsFor([&] {
               for (size_t count = 0; count < kConnections; ++count) {
                   const UniqueFd client = ClientSocket(SOCK_STREAM, kTestHostIPv4, port);
                   Transfer(client, Accept(listener), 100);
               }
           });
}

// What a measure counts: how many of its units there are in a round, and in one of its rates.
struct Measure {
    const char* title;
    double (*rate)(const UniqueFd& listener);
    const char* unit;
    double unitsPerRound;
    double unitsPerRate;
};

const Measure kThroughput{"TCP throughput, Gbit/s", gigabitsPerSecond, "megabyte", kStreamBytes / 1e6, 1e3 / 8};
const Measure kConnectionRate{"TCP connections a second", connectionsPerSecond, "connection", kConnections, 1};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each beside the time that a unit takes without the collector.
void printProgramCost(const Measure& measure, const std::vector<ProgramRuns>& runs, double microsecondsWithout) {
    const double units = measure.unitsPerRound * kStatisticsRounds;
    double total = 0;
    for (const ProgramRuns& hook : runs) {
        total += 1e-3 * hook.nanoseconds / units;
    }
    std::printf("  kernel programs a %s: %.2f us, against %.2f us a %s without the collector (%.1f%%)\n", measure.unit,
                total, microsecondsWithout, measure.unit, 100 * total / microsecondsWithout);
    for (const ProgramRuns& hook : runs) {
        if (hook.count > 0) {
            std::printf("    %-24s %7.2f runs %7.3f us\n", hook.hook.c_str(), hook.count / units,
                        1e-3 * hook.nanoseconds / units);
        }
    }
}

// Pauses after each round, for the collector to be switched on or off.
void compare(const Measure& measure, const std::vector<UniqueFd>& listeners, const ForkedProcess::Pause& pause) {
    std::vector<double> without;
    std::vector<double> with;
    std::vector<double> ratios;
    std::vector<ProgramRuns> runs;
    for (size_t round = 0; round < kRounds + kStatisticsRounds; ++round) {
        const double rateWithout = measure.rate(listeners[2 * round]); // Also in the rounds that count, for their pace.
        pause();
        if (round < kRounds) {
            without.push_back(rateWithout);
            with.push_back(measure.rate(listeners[2 * round + 1]));
            ratios.push_back(with.back() / without.back());
        } else {
            const UniqueFd statistics = EnableRunStatistics();
            const std::vector<ProgramRuns> before = AttachedProgramRuns("/sys/fs/cgroup");
            measure.rate(listeners[2 * round + 1]);
            AddRunsBetween(before, AttachedProgramRuns("/sys/fs/cgroup"), runs);
        }
        pause();
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-26s %.1f with the collector, %.1f without: %.3f times (median; %.2f to %.2f in %zu rounds)\n",
                measure.title, median(with), median(without), median(ratios), *lowest, *highest, kRounds);
    printProgramCost(measure, runs, 1e6 / (median(without) * measure.unitsPerRate));
    std::fflush(stdout);
}

// A real peer does not run our hooks. Sockets stay in the cgroup where they or their listener were made, so from here
// on a new one passes for the root. Each round has its own port, free of the last one's closing connections.
std::vector<UniqueFd> listenUnobserved() {
    std::vector<UniqueFd> listeners(2 * (kRounds + kStatisticsRounds));
    std::generate(listeners.begin(), listeners.end(), [] { return ServerSocket(SOCK_STREAM, kTestHostIPv4); });
    Shell("cd /sys/fs/cgroup && mkdir observed && echo $PPID >observed/cgroup.procs && mount --bind observed .");
    return listeners;
}

void run() {
    AddTestHost();
    const std::vector<UniqueFd> listeners = listenUnobserved();
    ForkedProcess traffic([&](const ForkedProcess::Pause& pause) {
        compare(kThroughput, listeners, pause);
        compare(kConnectionRate, listeners, pause);
    });

    const UniqueFd endpoint = ServerSocket(SOCK_DGRAM, "127.0.0.1", kFlowFeedPort);
    std::atomic<size_t> reports = 0;
    std::jthread reader([&](const std::stop_token& stop) {
        const std::stop_callback wake(stop, [&] { shutdown(endpoint.Get(), SHUT_RD); });
        for (APP_FLOW datagram; !stop.stop_requested();) {
            reports += recv(endpoint.Get(), &datagram, sizeof datagram, 0) == sizeof datagram ? 1 : 0;
        }
    });

    const auto api = CPyxApiClassFactory::CreateInstance();
    for (const size_t flows : {size_t{1}, kConnections}) {
        for (size_t round = 0; round < kRounds + kStatisticsRounds; ++round) {
            traffic.Run();
            if (api->EnableAppFlow({}) != kPyxApiSuccess) {
                throw std::runtime_error("The collector did not start");
            }
            traffic.Run();
            if (!WaitUntil([&] { return reports == flows; })) {
                throw std::runtime_error("The collector did not report every connection");
            }
            reports = 0;
            api->DisableAppFlow();
        }
    }
    traffic.Run();
}

} // namespace

int main() {
    try {
        if (!std::filesystem::exists("/run/sandbox")) {
            throw std::runtime_error("Run this program inside scripts/sandbox");
        }
        run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
