#include "support/Fixtures.h"

#include <arpa/inet.h>

#include "support/Files.h"

namespace {

FLOW_SOCKADDR toFlowAddress(const std::string& text, uint16_t port) {
    FLOW_SOCKADDR address{};
    const bool ipv4 = inet_pton(AF_INET, text.c_str(), address.ipv4) == 1;
    inet_pton(AF_INET6, text.c_str(), address.ipv6);
    address.length = ipv4 ? 16 : 28;
    address.family = ipv4 ? kFamilyIPv4 : kFamilyIPv6;
    address.port = htons(port);
    return address;
}

} // namespace

void WriteProfile(std::string_view elements) {
    ReplaceFile(kProfilePath, Element("PYXProfile", elements));
}

std::string Element(std::string_view name, std::string_view contents) {
    return "<" + std::string(name) + ">" + std::string(contents) + "</" + std::string(name) + ">";
}

APP_FLOW MakeFlowDatagram(uint32_t pid, const std::string& local, uint16_t localPort, const std::string& remote,
                          uint16_t remotePort) {
    APP_FLOW flow;
    flow.local = toFlowAddress(local, localPort);
    flow.remote = toFlowAddress(remote, remotePort);
    flow.family = flow.local.family;
    flow.protocol = IPPROTO_TCP;
    flow.bytesIn = 100;
    flow.bytesOut = 200;
    flow.pid = pid;
    flow.parentPid = UINT32_MAX;
    flow.startMicroseconds = 1'700'000'000'250'000;
    flow.endMicroseconds = 1'700'000'002'750'000;
    flow.statisticsMarker = kMarkerFinalReport;
    return flow;
}

void SetName(FLOW_PROCESS& process, std::string_view name) {
    process.nameLength = static_cast<uint16_t>(name.copy(process.name, sizeof process.name));
}
