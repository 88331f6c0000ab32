// How a report of the flow collector becomes a flow record.

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "Agent/FlowPolicies.h"
#include "Agent/PYXFlowObject.h"
#include "Common/IDNUtils.h"
#include "Common/NetworkInterfaceManager.h"
#include "Common/PYXProfile.h"
#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;
constexpr uint64_t kMicrosecondsPerMillisecond = 1'000;

void fillIfEmpty(std::string& field, std::string_view value) {
    if (field.empty()) {
        field = value;
    }
}

void takeNameAndHash(const FLOW_PROCESS& reported, std::string& name, std::string& hash) {
    fillIfEmpty(name, {reported.name, std::min(size_t{reported.nameLength}, sizeof reported.name)});
    if (IsHashSet(AsText(reported.hash))) {
        fillIfEmpty(hash, AsText(reported.hash));
    }
}

std::string decodeHostName(const APP_FLOW& datagram) {
    const std::string_view name(datagram.destinationHost,
                                strnlen(datagram.destinationHost, sizeof datagram.destinationHost));
    if (name.empty()) {
        return std::string(kUnknownText);
    }
    std::string decoded;
    if (const LV_STATUSCODE status = IDNUtils::DecodeIDN(name, decoded); status != LV_SUCCESS) {
        decoded = name;
        LOG_WARNING("IDNUtils::DecodeIDN failed for domain name %s [%u]", decoded.c_str(), status);
    }
    return decoded;
}

} // namespace

FLOW_DIRECTION DirectionOfInitiator(uint8_t initiator) {
    return initiator == kInitiatorRemote ? DIRECTION_INBOUND : DIRECTION_OUTBOUND;
}

std::string IPv4AddressText(const FLOW_SOCKADDR& address) {
    return PYXUtils::inet_ntop(kFamilyIPv4, address.ipv4);
}

std::string IPv6AddressText(const FLOW_SOCKADDR& address) {
    return PYXUtils::inet_ntop(kFamilyIPv6, address.ipv6);
}

bool IsHashSet(std::string_view hash) {
    return hash.find_first_not_of('\0') != std::string_view::npos;
}

bool IsUnspecifiedAddress(std::string_view address) {
    return address == "0.0.0.0" || address == "::";
}

PYXFlowObject::PYXFlowObject(const APP_FLOW& datagram, PYXFlowObject* process) : flowId(nextFlowId()) {
    // Marking the excluded texts first spares their lookups and copies, but a pattern is matched against everything.
    const std::string pattern = CPYXProfile::GetInstance().GetPattern();
    if (pattern.empty()) {
        ExcludeFields(g_mergedPolicy);
    }
    pid = datagram.pid;
    parentPid = datagram.parentPid;
    takeEndpoints(datagram);
    takeMeasurements(datagram);
    takeNamesAndHashes(datagram);
    if (process != nullptr && process->pid == pid) {
        process->learnParent(parentPid);
        takeProcessFacts(*process);
        populateFlowDetails();
    } else {
        PopulateDetails();
    }
    tracked = !pattern.empty() && matchesDebugPattern(pattern);
    // An excluded number, hash or list looks like a missing one, so it has been filled meanwhile.
    ExcludeFields(g_mergedPolicy);
}

void PYXFlowObject::takeEndpoints(const APP_FLOW& datagram) {
    direction = DirectionOfInitiator(datagram.initiator);
    protocol = static_cast<uint8_t>(datagram.protocol);
    isIPv6 = datagram.family == kFamilyIPv4 ? 0 : 1;
    const auto addressText = isIPv6 != 0 ? IPv6AddressText : IPv4AddressText;
    sourceAddress = addressText(datagram.local);
    sourcePort = ntohs(datagram.local.port);
    destinationAddress = addressText(datagram.remote);
    destinationPort = ntohs(datagram.remote.port);
    if (isIPv6 != 0) {
        normaliseMappedAddresses(sourceAddress, destinationAddress);
    }
    if (direction == DIRECTION_INBOUND) {
        std::swap(sourceAddress, destinationAddress);
        std::swap(sourcePort, destinationPort);
    }
}

// An IPv6 socket that talks to an IPv4 peer is an IPv4 flow on the wire.
void PYXFlowObject::normaliseMappedAddresses(std::string& local, std::string& remote) {
    std::string localIPv4;
    std::string remoteIPv4 = "0.0.0.0";
    if (PYXUtils::CheckIPv4Mapped(local, localIPv4) &&
        (IsUnspecifiedAddress(remote) || PYXUtils::CheckIPv4Mapped(remote, remoteIPv4)) &&
        CNetworkInterfaceManager::GetInstance().IsLocalIPv4Address(localIPv4)) {
        local = std::move(localIPv4);
        remote = std::move(remoteIPv4);
        isIPv6 = 0;
    }
}

void PYXFlowObject::takeMeasurements(const APP_FLOW& datagram) {
    startSeconds = static_cast<uint32_t>(datagram.startMicroseconds / kMicrosecondsPerSecond);
    endSeconds = static_cast<uint32_t>(datagram.endMicroseconds / kMicrosecondsPerSecond);
    startMilliseconds = datagram.startMicroseconds / kMicrosecondsPerMillisecond;
    endMilliseconds = datagram.endMicroseconds / kMicrosecondsPerMillisecond;
    bytesIn = g_mergedPolicy.IsExcluded(FID_BYTES_IN) ? 0 : datagram.bytesIn;
    bytesOut = g_mergedPolicy.IsExcluded(FID_BYTES_OUT) ? 0 : datagram.bytesOut;
}

void PYXFlowObject::takeNamesAndHashes(const APP_FLOW& datagram) {
    takeNameAndHash(datagram.process, processName, processHash);
    takeNameAndHash(datagram.parent, parentName, parentHash);
    if (destinationHost.empty()) {
        destinationHost = decodeHostName(datagram);
    }
}

// The lookup fields stay behind, since no lookup follows.
void PYXFlowObject::takeProcessFacts(const PYXFlowObject& process) {
    using Record = PYXFlowObject;
    for (const auto text : {&Record::processName, &Record::processPath, &Record::processArgs, &Record::processHash,
                            &Record::processUser, &Record::parentName, &Record::parentPath, &Record::parentArgs,
                            &Record::parentHash, &Record::parentUser, &Record::loggedInUser}) {
        fillIfEmpty(this->*text, process.*text);
    }
    if (parentPid == kUnknownPid) {
        parentPid = process.parentPid;
    }
    loggedInUserType = process.loggedInUserType;
    processUserType = process.processUserType;
    parentUserType = process.parentUserType;
    moduleNames = process.moduleNames;
    moduleHashes = process.moduleHashes;
}
