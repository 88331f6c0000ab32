// What scripts/bench measures. Arguments choose among the groups of figures; without any, all are measured.

#include <spawn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "Traffic.h"
#include "support/Daemon.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Flooder.h"
#include "support/Network.h"
#include "support/Traffic.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"

namespace {

using Seconds = std::chrono::duration<double>;

const std::string kDatabase = kDataDirectory + "/PYX.db";

void require(bool condition, const char* otherwise) {
    if (!condition) {
        throw std::runtime_error(otherwise);
    }
}

double cpuMicroseconds(pid_t pid) {
    clockid_t clock = 0;
    timespec used{};
    require(clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0, "The process has ended");
    return used.tv_sec * 1e6 + used.tv_nsec / 1e3;
}

double mebibytes(pid_t pid, const std::string& field) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    return std::stod(status.substr(status.find(field + ":") + field.size() + 1)) / 1024;
}

// A living process for the flows to belong to. It ends with the sandbox.
uint32_t startProgram() {
    const char* command[] = {"sleep", "3600", nullptr};
    pid_t pid = 0;
    require(posix_spawnp(&pid, command[0], nullptr, nullptr, const_cast<char**>(command), environ) == 0, "No sleep");
    return pid;
}

// The daemon in service mode with all fields on, or the relay, between a feed and a collector.
class Rig {
public:
    enum Subject { EXPORTING, CACHING, RELAY };

    explicit Rig(Subject subject) {
        if (subject == RELAY) {
            m_process = std::make_shared<ChildProcess>(
                std::vector<std::string>{"/proc/self/exe", "--relay", std::to_string(collector.Port())});
            require(m_process->Output().WaitFor("relaying"), "The relay did not start");
            return;
        }
        vpn.SetTrusted(subject == EXPORTING);
        WriteProfile(Element("CollectorIP", "127.0.0.1") + Element("Port", std::to_string(collector.Port())) +
                     Element("CollectionMode", "all") + Element("ThrottleRate", "0") + Element("MaxSize", "300") +
                     Element("MaxDuration", "30") +
                     Element("Policy", Element("NetworkType", "trusted,untrusted") + Element("Type", "exclude") +
                                           Element("Fields", "0")));
        m_process = std::make_shared<Daemon>(Daemon::SERVICE);
        const char* ready = subject == EXPORTING ? "Templates sent out" : "Caching flow information";
        require(WaitUntil([&] { return m_process->Output().Has(ready); }, 120s), "The daemon did not get ready");
    }

    double Send(uint64_t count, uint32_t perSecond) const {
        static const std::vector<uint32_t> kPrograms{startProgram(), startProgram(), startProgram(), startProgram()};
        return SendFlows(feed, count, perSecond, [](uint64_t flow) { return kPrograms[flow % kPrograms.size()]; });
    }

    double Cpu() const { return cpuMicroseconds(Pid()); }
    pid_t Pid() const { return m_process->Pid(); }

    // Returns once the process has had nothing to do for a moment.
    void Settle() const {
        for (double before = 0; Cpu() - before > 2000; std::this_thread::sleep_for(500ms)) {
            before = Cpu();
        }
    }

    VpnPublisher vpn;
    FlowCounter collector;
    Feed feed;

private:
    std::shared_ptr<ChildProcess> m_process;
};

struct Load {
    double rate;
    double deliveredPercent;
    double cpuPerFlow;
    double floodPerSecond = 0;
    double refusedPercent = 0;
};

// With `flooded`, another user sends to the daemon's port as fast as one core can, all the while.
Load runLoad(Rig::Subject subject, uint32_t perSecond, uint32_t seconds, bool flooded = false) {
    const Rig rig(subject);
    const uint64_t count = uint64_t{perSecond} * seconds;
    std::optional<Flooder> flood;
    if (flooded) {
        const APP_FLOW forged = MakeFlowDatagram(1);
        flood.emplace(kNobody, ByteView{reinterpret_cast<const uint8_t*>(&forged), sizeof forged}, UINT64_MAX,
                      std::chrono::seconds(10 * seconds));
    }
    const auto start = std::chrono::steady_clock::now();
    const double before = rig.Cpu();
    const double rate = rig.Send(count, perSecond);
    const uint64_t delivered = rig.collector.Settle(count);
    Load load{rate, 100.0 * delivered / count, (rig.Cpu() - before) / count};
    if (flood) {
        require(flood->Running(), "The flood ended too soon");
        flood->Stop();
        load.floodPerSecond = flood->Attempts() / Seconds(std::chrono::steady_clock::now() - start).count();
        load.refusedPercent = 100.0 * flood->Refused() / flood->Attempts();
    }
    return load;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// In alternating rounds, since what a wake-up costs the relay drifts with the machine's other work.
void measureLoad() {
    constexpr int kRounds = 3;
    std::vector<double> daemonCpu;
    std::vector<double> relayCpu;
    std::vector<double> ratios;
    double leastDelivered = 100;
    double leastRelayed = 100;
    for (int round = 0; round < kRounds; ++round) {
        const Load daemon = runLoad(Rig::EXPORTING, 10000, 10);
        const Load relay = runLoad(Rig::RELAY, 10000, 10);
        leastDelivered = std::min(leastDelivered, daemon.deliveredPercent);
        leastRelayed = std::min(leastRelayed, relay.deliveredPercent);
        daemonCpu.push_back(daemon.cpuPerFlow);
        relayCpu.push_back(relay.cpuPerFlow);
        ratios.push_back(daemon.cpuPerFlow / relay.cpuPerFlow);
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("delivered at 10,000 flows/s for 10 s  %.3f%% at least  (relay %.3f%%)\n", leastDelivered,
                leastRelayed);
    std::printf(
        "CPU per flow at that rate             %.1f us  (relay %.1f us): %.2f times (median; %.2f to %.2f in %d "
        "rounds)\n",
        median(daemonCpu), median(relayCpu), median(ratios), *lowest, *highest, kRounds);
}

void measureFlood() {
    const Load calm = runLoad(Rig::EXPORTING, 10000, 10);
    const Load flooded = runLoad(Rig::EXPORTING, 10000, 10, true);
    std::printf("CPU per flow, another user flooding   %.1f us  (unflooded %.1f us): %.2f times; %.3f%% delivered\n",
                flooded.cpuPerFlow, calm.cpuPerFlow, flooded.cpuPerFlow / calm.cpuPerFlow, flooded.deliveredPercent);
    std::printf("that user's flood                     %.0f datagrams/s, %.1f%% refused by the kernel\n",
                flooded.floodPerSecond, flooded.refusedPercent);
}

// Rises until too much is lost or the one sending thread can go no faster.
std::string highestRate(Rig::Subject subject) {
    long best = 0;
    for (uint32_t rate = 20000;; rate += rate / 2) {
        const Load load = runLoad(subject, rate, 4);
        if (load.deliveredPercent < 99.9) {
            return std::to_string(best) + " flows/s";
        }
        best = std::lround(load.rate / 1000) * 1000;
        if (load.rate < 0.95 * rate) {
            return std::to_string(best) + " flows/s, the sender's limit";
        }
    }
}

void measureHighestRate() {
    const std::string daemon = highestRate(Rig::EXPORTING);
    std::printf("highest rate with 99.9%% delivered     %s  (relay %s)\n", daemon.c_str(),
                highestRate(Rig::RELAY).c_str());
}

// Real connections, seen by the kernel programs and carried through the collector's feed.
Load runConnections(uint32_t perSecond, uint32_t seconds) {
    const Rig rig(Rig::EXPORTING);
    const uint64_t count = uint64_t{perSecond} * seconds;
    const double before = rig.Cpu();
    const double rate = MakeConnections(count, perSecond);
    const uint64_t delivered = rig.collector.Settle(count);
    return {rate, 100.0 * delivered / count, (rig.Cpu() - before) / count};
}

// The rates asked for are the unobserved rate of the same senders, in this run, times a power of kStep, so that the
// highest one reported tells apart rates 10% apart. A search halves the steps between the highest rate that was
// reported and the lowest that was not, after trying the target of 0.9 times the unobserved rate first; each rate is
// sustained for 20 s, far longer than any backlog of the daemon holds, and each beside a new measure of the unobserved
// rate, since both drift with the machine's other work.
void measureConnections() {
    constexpr uint32_t kSeconds = 20;
    constexpr double kStep = 0.95;
    constexpr int kSteps = 40; // Down to an eighth of the unobserved rate.
    constexpr uint64_t kUnobserved = 80000;
    std::vector<double> unobserved{MakeConnections(kUnobserved, 0)};
    const double reference = unobserved.front();
    const auto rateAt = [&](int step) { return static_cast<uint32_t>(reference * std::pow(kStep, step)); };
    std::map<int, Load> tried;
    const auto reported = [&](int step) {
        if (!tried.contains(step)) {
            tried.emplace(step, runConnections(rateAt(step), kSeconds));
            unobserved.push_back(MakeConnections(kUnobserved, 0));
            std::printf("  real connections for 20 s: %u/s asked, %.0f/s made, %.3f%% reported\n", rateAt(step),
                        tried.at(step).rate, tried.at(step).deliveredPercent);
        }
        return tried.at(step).deliveredPercent >= 99.9;
    };
    // Those from `passing` on are reported, and `failing` is not; step 0 is as fast as the senders go.
    int failing = -1;
    int passing = kSteps + 1;
    for (int step = 2; step <= kSteps && passing > kSteps; step *= 2) {
        (reported(step) ? passing : failing) = step;
    }
    while (passing <= kSteps && passing - failing > 1) {
        const int step = (failing + passing) / 2;
        (reported(step) ? passing : failing) = step;
    }
    const auto [least, most] = std::minmax_element(unobserved.begin(), unobserved.end());
    const double medianUnobserved = median(unobserved);
    if (passing > kSteps) {
        std::printf("highest with 99.9%% reported           below %u connections/s (unobserved %.0f/s)\n",
                    rateAt(kSteps), medianUnobserved);
        return;
    }
    const Load& best = tried.at(passing);
    const bool sendersLimit = passing == 0 || best.rate < 0.95 * rateAt(passing);
    std::printf(
        "highest with 99.9%% reported for 20 s  %.0f connections/s%s, %.3f%% reported: %.2f times the unobserved "
        "%.0f/s (median; %.0f to %.0f/s in %zu rounds)\n",
        best.rate, sendersLimit ? ", the senders' limit" : "", best.deliveredPercent, best.rate / medianUnobserved,
        medianUnobserved, *least, *most, unobserved.size());
    std::printf("CPU per connection at that rate       %.1f us\n", best.cpuPerFlow);
}

void measureMemory() {
    constexpr uint64_t kFlowsPerStep = 100000;
    constexpr uint64_t kFlowsPerTurn = 25;
    std::vector<uint32_t> programs(4000);
    std::generate(programs.begin(), programs.end(), startProgram);

    const Rig rig(Rig::EXPORTING);
    const double atStart = mebibytes(rig.Pid(), "VmRSS");
    std::vector<double> resident;
    for (int step = 0; step < 10; ++step) {
        SendFlows(rig.feed, kFlowsPerStep, 20000, [&](uint64_t flow) { return programs[flow / kFlowsPerTurn]; });
        resident.push_back(mebibytes(rig.Pid(), "VmRSS"));
    }
    std::printf("peak resident memory                  %.1f MiB  (%.1f MiB before the first flow)\n",
                mebibytes(rig.Pid(), "VmHWM"), atStart);
    std::printf("after 1,000,000 flows of 4,000 pids   %.1f MiB  (%.1f MiB after 100,000); %lu delivered\n",
                resident.back(), resident.front(), rig.collector.Settle(10 * kFlowsPerStep));
}

void measureIdle() {
    const auto percentOfCore = [](Rig::Subject subject) {
        const Rig rig(subject);
        rig.Settle();
        const double before = rig.Cpu();
        std::this_thread::sleep_for(10s);
        return (rig.Cpu() - before) / 1e5;
    };
    const double daemon = percentOfCore(Rig::EXPORTING);
    std::printf("idle CPU                              %.3f%% of a core  (relay %.3f%%)\n", daemon,
                percentOfCore(Rig::RELAY));
}

double bareSqliteRowsPerSecond() {
    constexpr int kTransactions = 500;
    std::string script = "CREATE TABLE T(ID INTEGER PRIMARY KEY AUTOINCREMENT, INFO BLOB, TIMESTAMP INTEGER);\n";
    for (int transaction = 0; transaction < kTransactions; ++transaction) {
        script += "INSERT INTO T(INFO, TIMESTAMP) SELECT randomblob(400), 0 FROM generate_series(1, 20);\n";
    }
    WriteFile(ScratchPath("bare.sql"), script);
    const auto start = std::chrono::steady_clock::now();
    Shell("sqlite3 " + kDataDirectory + "/bare.db <" + ScratchPath("bare.sql"));
    return 20 * kTransactions / Seconds(std::chrono::steady_clock::now() - start).count();
}

void measureCaching() {
    constexpr uint64_t kCount = 20000;
    const Rig rig(Rig::CACHING);
    rig.Settle();
    const int64_t before = CachedRows();
    rig.Send(kCount, 2000);
    rig.Settle();
    const double percent = 100.0 * (CachedRows() - before) / kCount;
    std::printf("cached at 2,000 flows/s for 10 s      %.3f%%  (bare SQLite stores %.0f rows/s here)\n", percent,
                bareSqliteRowsPerSecond());
}

struct CacheCost {
    double caching;
    double replay;
};

// The cache is grown with copies of rows that the daemon wrote, to where the measured records bring it to `megabytes`.
CacheCost cacheCostAt(uint64_t megabytes) {
    constexpr uint64_t kSeed = 1000;
    constexpr uint64_t kCount = 10000;
    std::filesystem::remove_all(kDataDirectory);
    {
        const Rig seed(Rig::CACHING);
        seed.Send(kSeed, 2000);
        seed.Settle();
    }
    const uint64_t copies = (megabytes * 1000000 / (std::filesystem::file_size(kDatabase) / kSeed) - kCount) / kSeed;
    Shell("sqlite3 " + kDatabase + " 'INSERT INTO PROCESS_DATA(INFO, TIMESTAMP) SELECT INFO, TIMESTAMP FROM " +
          "generate_series(2, " + std::to_string(copies) + "), PROCESS_DATA'");

    Rig rig(Rig::CACHING);
    rig.Settle();
    const double idle = rig.Cpu();
    rig.Send(kCount, 2000);
    rig.Settle();
    const double cached = rig.Cpu();
    rig.vpn.SetTrusted(true);
    require(WaitUntil([&] { return rig.collector.Count() >= kCount; }), "The cache was not replayed");
    return {(cached - idle) / kCount, (rig.Cpu() - cached) / rig.collector.Count()};
}

void measureCacheGrowth() {
    const CacheCost small = cacheCostAt(10);
    const CacheCost large = cacheCostAt(300);
    std::printf("CPU per record cached at 300 MB       %.1f us  (%.1f us at 10 MB): %.2f times\n", large.caching,
                small.caching, large.caching / small.caching);
    std::printf("CPU per record replayed at 300 MB     %.1f us  (%.1f us at 10 MB): %.2f times\n", large.replay,
                small.replay, large.replay / small.replay);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "--relay") {
        RunRelay(std::stoi(arguments[1]));
    }
    const std::pair<const char*, void (*)()> groups[] = {
        {"load", measureLoad},          {"flood", measureFlood},
        {"rate", measureHighestRate},   {"connections", measureConnections},
        {"idle", measureIdle},          {"caching", measureCaching},
        {"growth", measureCacheGrowth}, {"memory", measureMemory},
    };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const LogCapture ownLog; // Playing the VPN agent logs a line now and then.
        AddTestHost();
        for (const auto& [name, measure] : groups) {
            if (arguments.empty() || std::count(arguments.begin(), arguments.end(), name) > 0) {
                measure();
                std::filesystem::remove_all(kDataDirectory);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
