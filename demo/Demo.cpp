// What scripts/run shows: the real daemon in service mode between a trusted server and a collector.

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "support/Collector.h"
#include "support/Daemon.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/TlsServer.h"
#include "support/Wait.h"

namespace {

constexpr const char* kRowFormat = "  %-15s %-22s %-28s %-24s %9s %9s\n";

// A program that talks to the test host, and the record that must come of it.
struct Errand {
    std::string command;
    std::optional<uid_t> user;
    std::string process;
    std::string host;
};

void require(bool condition, const std::string& otherwise) {
    if (!condition) {
        throw std::runtime_error(otherwise);
    }
}

// Names come from outside, and must not drive the terminal.
std::string printable(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](unsigned char character) { return std::iscntrl(character); }, '?');
    return text;
}

std::string peerOf(const IpfixRecord& flow) {
    const std::string side = flow["flowDirection"] == "1" ? "destination" : "source";
    const std::string address =
        flow.templateId == 272 ? flow[side + "IPv4Address"] : "[" + flow[side + "IPv6Address"] + "]";
    return (flow["protocolIdentifier"] == "6" ? "tcp " : "udp ") + address + ":" + flow[side + "TransportPort"];
}

void printHeading() {
    std::printf(kRowFormat, "PROCESS", "USER", "PEER", "HOST", "SENT", "RECEIVED");
}

void printRows(const std::vector<IpfixRecord>& flows) {
    for (const IpfixRecord& flow : flows) {
        std::printf(kRowFormat, printable(flow["processName"]).c_str(), printable(flow["processUser"]).c_str(),
                    peerOf(flow).c_str(), printable(flow["destinationHost"]).c_str(), flow["bytesOut"].c_str(),
                    flow["bytesIn"].c_str());
    }
}

void deployProfile(const UdpCollector& collector, const TlsServer& trustedServer) {
    WriteProfile(Element("CollectorIP", "127.0.0.1") + Element("Port", std::to_string(collector.Port())) +
                 Element("CollectionMode", "all") + Element("AggInterval", "0") +
                 Element("TrustedServerList", trustedServer.ProfileElement()));
}

void run(const std::vector<Errand>& errands) {
    for (const Errand& errand : errands) {
        std::printf("  $ %s\n", errand.command.c_str());
        ChildProcess program(
            {"sh", "-c", "unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY; " + errand.command},
            errand.user);
        require(program.Wait() == 0, "That failed: " + program.Output().Text());
    }
}

void showRecordsOf(const std::vector<Errand>& errands, Collector& collector) {
    for (const Errand& errand : errands) {
        const auto isItsRecord = [&](const IpfixRecord& record) {
            return record.IsFlow() && record["processName"] == errand.process &&
                   record["destinationHost"] == errand.host;
        };
        require(collector.WaitForRecord(isItsRecord).has_value(), "No record arrived for: " + errand.command);
    }
    std::printf("\nThe collector received:\n");
    printHeading();
    printRows(collector.TakeFlows());
}

// The daemon looks for its trusted server whenever an interface changes.
void changeNetwork(Daemon& daemon, const char* expectedState) {
    const size_t changes = daemon.Output().Count("Interface down.");
    Shell("ip link set eth0 down");
    require(daemon.Output().WaitFor("Interface down.", changes + 1), "The daemon did not notice the change");
    Shell("ip link set eth0 up");
    require(WaitUntil([] { return ReadFile("/sys/class/net/eth0/operstate") == "up\n"; }), "eth0 stayed down");
    require(daemon.WaitForState(expectedState), std::string("The daemon never reported: ") + expectedState);
}

void showTour() {
    const std::vector<Errand> inTheOffice{
        {"curl -sk https://intranet.example/", kNobody, "curl", "intranet.example"},
        {"printf 'GET /\\n' | openssl s_client -quiet -connect mail.example:443", {}, "openssl", "mail.example"},
    };
    const std::vector<Errand> onTheRoad{
        {"curl -sk https://news.example/", kNobody, "curl", "news.example"},
    };

    Shell("hostname laptop");
    AddTestHost();
    Shell("ip -n testhost address add 192.0.2.53/24 dev eth0; echo nameserver 192.0.2.53 >/etc/resolv.conf");
    const std::string webKey = ScratchPath("web.pem");
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=example -keyout " + webKey +
          " -out " + webKey + ".crt");
    ChildProcess web({"ip", "netns", "exec", "testhost", "openssl", "s_server", "-www", "-accept", "443", "-key",
                      webKey, "-cert", webKey + ".crt"});
    ChildProcess names({"ip", "netns", "exec", "testhost", "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                        "--no-resolv", "--no-hosts", "--local=/example/",
                        std::string("--host-record=intranet.example,news.example,") + kTestHostIPv4,
                        std::string("--host-record=mail.example,") + kTestHostIPv6});
    require(web.Output().WaitFor("ACCEPT") && names.Output().WaitFor("started"), "The test host did not start");

    UdpCollector collector;
    const TestCertificate officeCertificate = TestCertificate::Authority().Issue({"127.0.0.1"});
    std::optional<TlsServer> trustedServer(officeCertificate);
    const uint16_t trustedPort = trustedServer->Port();
    deployProfile(collector, *trustedServer);
    Daemon daemon(Daemon::SERVICE);
    require(daemon.WaitForState("Caching is OFF"), "The network did not become trusted");

    std::printf("1. The trusted server answers, so records are exported at once.\n");
    run(inTheOffice);
    showRecordsOf(inTheOffice, collector);

    std::printf("\n2. The machine joins a network without the trusted server.\n");
    trustedServer.reset();
    changeNetwork(daemon, "Caching is ON");
    const size_t exported = collector.Flows().size();
    run(onTheRoad);
    // Stopping makes the count final, and shows that the cache outlives the daemon.
    require(daemon.Stop() == 0, "The daemon did not stop in order");
    const int64_t waiting = CachedRows();
    require(waiting > 0 && collector.Flows().size() == exported, "The records were not cached");
    std::printf("\nThe collector received nothing; %ld records wait in the encrypted cache.\n", waiting);

    std::printf("\n3. The daemon is restarted, and the machine comes back to the trusted network.\n");
    Daemon restarted(Daemon::SERVICE);
    trustedServer.emplace(officeCertificate, "127.0.0.1", trustedPort);
    changeNetwork(restarted, "Caching is OFF");
    require(WaitUntil([] { return CachedRows() == 0; }), "The cache was not replayed");
    showRecordsOf(onTheRoad, collector);
    require(restarted.Stop() == 0, "The daemon did not stop in order");
    std::printf("\nEvery record arrived, and the cache is empty.\n");
}

volatile std::sig_atomic_t g_interrupted = 0;

void showLive() {
    std::signal(SIGINT, [](int) { g_interrupted = 1; });
    UdpCollector collector;
    const TlsServer trustedServer;
    deployProfile(collector, trustedServer);
    Daemon daemon(Daemon::SERVICE);

    std::printf("New connections of this machine appear as they end. Ctrl-C stops.\n");
    printHeading();
    try {
        while (g_interrupted == 0 && !daemon.Wait(200ms)) {
            printRows(collector.TakeFlows());
        }
    } catch (const std::exception&) {
        if (g_interrupted == 0) { // Ctrl-C also ends a decoder that happens to be running.
            throw;
        }
    }
    require(daemon.Stop() == 0, "The daemon did not stop in order");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        argc > 1 && std::string_view(argv[1]) == "--live" ? showLive() : showTour();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
