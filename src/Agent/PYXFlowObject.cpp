#include "Agent/PYXFlowObject.h"

#include <netinet/in.h>

#include <atomic>
#include <sstream>
#include <tuple>
#include <utility>

#include "Platform/Runtime/Utils.h"

namespace {

// The fields that make two records the same.
auto contents(auto& flow) {
    return std::tie(flow.pid, flow.parentPid, flow.sourceAddress, flow.sourcePort, flow.destinationAddress,
                    flow.destinationPort, flow.direction, flow.protocol, flow.startSeconds, flow.endSeconds,
                    flow.startMilliseconds, flow.endMilliseconds, flow.bytesIn, flow.bytesOut, flow.interfaceId,
                    flow.processName, flow.processPath, flow.processArgs, flow.processHash, flow.parentName,
                    flow.parentPath, flow.parentArgs, flow.parentHash, flow.loggedInUser, flow.loggedInUserType,
                    flow.processUser, flow.processUserType, flow.parentUser, flow.parentUserType, flow.dnsSuffix,
                    flow.destinationHost, flow.moduleNames, flow.moduleHashes);
}

} // namespace

uint32_t PYXFlowObject::nextFlowId() {
    // On a line of its own: beside data that the other threads read, every flow would take the line from them.
    alignas(64) static std::atomic<uint32_t> counter = 1;
    return counter++;
}

PYXFlowObject::PYXFlowObject(std::string owner, uint32_t processId, bool ipv6, std::string source, uint16_t fromPort,
                             std::string destination, uint16_t toPort, uint8_t ipProtocol, uint32_t start, uint32_t end,
                             uint64_t startMs, uint64_t endMs, uint64_t received, uint64_t sent)
    : pid(processId),
      sourceAddress(std::move(source)),
      sourcePort(fromPort),
      destinationAddress(std::move(destination)),
      destinationPort(toPort),
      processUser(std::move(owner)),
      protocol(ipProtocol),
      startSeconds(start),
      startMilliseconds(startMs),
      endSeconds(end),
      endMilliseconds(endMs),
      bytesIn(received),
      bytesOut(sent),
      isIPv6(ipv6 ? 1 : 0),
      flowId(nextFlowId()) {}

PYXFlowObject::PYXFlowObject(const PYXFlowObject& other) : PYXObject(other), flowId(nextFlowId()) {
    *this = other;
}

PYXFlowObject& PYXFlowObject::operator=(const PYXFlowObject& other) {
    if (this != &other) {
        contents(*this) = contents(other);
        isIPv6 = other.isIPv6;
        tracked = other.tracked;
    }
    return *this;
}

bool PYXFlowObject::operator==(const PYXFlowObject& other) const {
    return contents(*this) == contents(other);
}

std::string PYXFlowObject::ToString() const {
    using LVRuntime::Utils::EncodeToHex;
    std::ostringstream text;
    text << "FlowId: " << flowId << " Pid: " << pid << " PPid: " << parentPid;
    text << " Network : [" << sourceAddress << ":" << sourcePort << "] --> [" << destinationAddress << ":"
         << destinationPort << "] ";
    text << "Flow Direction: " << unsigned{direction} << " Protocol: " << (protocol == IPPROTO_TCP ? "TCP" : "UDP");
    text << " Flow Start second: " << startSeconds << " Flow End second: " << endSeconds;
    text << " Flow Start Millisecond: " << startMilliseconds << " Flow End Millisecond: " << endMilliseconds;
    text << " L4 Byte count In: " << bytesIn << " L4 Byte count Out: " << bytesOut;
    text << " Process Name: " << processName << " Process Path: " << processPath
         << " Process hash: " << EncodeToHex(processHash) << " Process Username: " << processUser;
    text << " Parent process Name: " << parentName << " Parent process Path: " << parentPath
         << " Parent process hash: " << EncodeToHex(parentHash);
    text << " Logged in username: " << loggedInUser << " Logged in user account type: " << loggedInUserType;
    text << "  Process username : " << processUser << " Process user account type: " << processUserType;
    text << " Parent process username: " << parentUser << " Parent process user account type: " << parentUserType;
    text << "  DNS suffix: " << dnsSuffix << " Destination hostname: " << destinationHost;
    return text.str();
}
