#include <arpa/inet.h>

#include <stdexcept>

#include "Agent/IPFIX/Templates.h"
#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint16_t kHashSize = PYXFlowObject::kHashSize;

// In the order in which packFlow writes them.
constexpr auto flowFields(FIELD_ID sourceAddress, FIELD_ID destinationAddress, uint16_t addressSize) {
    return std::to_array<TemplateField>({
        {FID_PROTOCOL, 1},
        {sourceAddress, addressSize},
        {FID_SOURCE_PORT, 2},
        {destinationAddress, addressSize},
        {FID_DESTINATION_PORT, 2},
        {FID_DIRECTION, 1},
        {FID_START_SECONDS, 4},
        {FID_END_SECONDS, 4},
        {FID_UDID, kUdidSize},
        {FID_LOGGED_IN_USER, kVariableLength},
        {FID_LOGGED_IN_USER_TYPE, 2},
        {FID_PROCESS_USER, kVariableLength},
        {FID_PROCESS_USER_TYPE, 2},
        {FID_PROCESS_NAME, kVariableLength},
        {FID_PROCESS_HASH, kHashSize},
        {FID_PARENT_USER, kVariableLength},
        {FID_PARENT_USER_TYPE, 2},
        {FID_PARENT_NAME, kVariableLength},
        {FID_PARENT_HASH, kHashSize},
        {FID_BYTES_IN, 8},
        {FID_BYTES_OUT, 8},
        {FID_DNS_SUFFIX, kVariableLength},
        {FID_DESTINATION_HOST, kVariableLength},
        {FID_INTERFACE_UID, 4},
        {FID_MODULE_NAMES, kVariableLength},
        {FID_MODULE_HASHES, kVariableLength},
        {FID_START_MILLISECONDS, 8},
        {FID_END_MILLISECONDS, 8},
        {FID_PID, 4},
        {FID_PROCESS_PATH, kVariableLength},
        {FID_PROCESS_ARGS, kVariableLength},
        {FID_PARENT_PID, 4},
        {FID_PARENT_PATH, kVariableLength},
        {FID_PARENT_ARGS, kVariableLength},
        {FID_SESSIONS, kVariableLength},
    });
}

constexpr auto kIPv4Fields = flowFields(FID_SOURCE_IPV4_ADDRESS, FID_DESTINATION_IPV4_ADDRESS, sizeof(in_addr));
constexpr auto kIPv6Fields = flowFields(FID_SOURCE_IPV6_ADDRESS, FID_DESTINATION_IPV6_ADDRESS, sizeof(in6_addr));

auto isOfFamily(bool ipv6) {
    return [ipv6](const std::shared_ptr<PYXFlowObject>& flow) { return (flow->isIPv6 != 0) == ipv6; };
}

// The rest of a record is worth having even without its address.
void packAddress(ByteWriter& out, const std::string& text, bool ipv6) {
    try {
        if (ipv6) {
            out.WriteBytes(IPv6StringToHex(text));
        } else {
            out.WriteBytes(IPv4StringToHex(text));
        }
    } catch (const std::invalid_argument& error) {
        LOG_ERROR("IIPFIXTemplate::getObjectStream call to %s failed with exception %s",
                  ipv6 ? "IPv6StringToHex" : "IPv4StringToHex", error.what());
        PackFixedLength(out, {}, ipv6 ? sizeof(in6_addr) : sizeof(in_addr));
    }
}

void packFlow(ByteWriter& out, const PYXFlowObject& flow, bool ipv6, std::span<const uint8_t> udid) {
    std::vector<std::string> sessions;
    flow.GetSessionList(sessions);

    PACK(out, flow.protocol);
    packAddress(out, flow.sourceAddress, ipv6);
    PACK(out, flow.sourcePort);
    packAddress(out, flow.destinationAddress, ipv6);
    PACK(out, flow.destinationPort, flow.direction, flow.startSeconds, flow.endSeconds);
    out.WriteBytes(udid);
    PackText(out, flow.loggedInUser);
    PACK(out, flow.loggedInUserType);
    PackText(out, flow.processUser);
    PACK(out, flow.processUserType);
    PackText(out, flow.processName);
    PackFixedLength(out, flow.processHash, kHashSize);
    PackText(out, flow.parentUser);
    PACK(out, flow.parentUserType);
    PackText(out, flow.parentName);
    PackFixedLength(out, flow.parentHash, kHashSize);
    PACK(out, flow.bytesIn, flow.bytesOut);
    PackText(out, flow.dnsSuffix);
    PackText(out, flow.destinationHost);
    PACK(out, flow.interfaceId);
    PackListField(out, {FID_TEXT_ITEM, kVariableLength, flow.moduleNames});
    PackListField(out, {FID_OCTET_ITEM, kHashSize, flow.moduleHashes});
    PACK(out, flow.startMilliseconds, flow.endMilliseconds, flow.pid);
    PackText(out, flow.processPath);
    PackText(out, flow.processArgs);
    PACK(out, flow.parentPid);
    PackText(out, flow.parentPath);
    PackText(out, flow.parentArgs);
    PackListField(out, {FID_TEXT_ITEM, kVariableLength, sessions});
}

LV_STATUSCODE getMultipleObjectStream(uint16_t templateId, bool ipv6, std::span<uint8_t> room, size_t softRoom,
                                      FlowBacklog& flows, std::string_view udid, size_t& written) {
    written = 0;
    // The same in every record, so converted once.
    std::array<uint8_t, kUdidSize> udidBytes{};
    ByteWriter udidOut(udidBytes);
    PackUdid(udidOut, udid);
    for (auto flow = flows.OldestOf(ipv6); flow != flows.waiting.end(); flow = flows.OldestOf(ipv6)) {
        ByteWriter out(room);
        out.Reserve(std::max(written, IPFIX_SET_HEADER::kSize));
        packFlow(out, **flow, ipv6, udidBytes);
        if (!out.Ok()) {
            return LV_BUFFER_TOO_SMALL;
        }
        written = out.Written();
        ByteWriter header(room);
        IPFIX_SET_HEADER(templateId, written).Serialize(header);
        flows.written.push_back(std::move(*flow));
        flows.waiting.erase(flow);

        if (written >= softRoom) {
            break;
        }
        room = room.first(std::min(room.size(), softRoom));
    }
    return LV_SUCCESS;
}

} // namespace

std::array<uint8_t, 4> IPv4StringToHex(const std::string& text) {
    std::array<uint8_t, 4> address{};
    if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) {
        throw std::invalid_argument("Not an IPv4 address: " + text);
    }
    return address;
}

std::array<uint8_t, 16> IPv6StringToHex(const std::string& text) {
    // What is cut off here was too long for an address, and still is.
    std::array<char, 64> withoutZone{};
    text.copy(withoutZone.data(), std::min(text.find('%'), withoutZone.size() - 1));
    std::array<uint8_t, 16> address{};
    if (inet_pton(AF_INET6, withoutZone.data(), address.data()) != 1) {
        throw std::invalid_argument("Not an IPv6 address: " + text);
    }
    return address;
}

size_t FlowBacklog::CountOf(bool ipv6) const {
    return std::count_if(waiting.begin(), waiting.end(), isOfFamily(ipv6));
}

FlowList::iterator FlowBacklog::OldestOf(bool ipv6) {
    return std::find_if(waiting.begin(), waiting.end(), isOfFamily(ipv6));
}

CTQFlowPerFlowDataTemplate::CTQFlowPerFlowDataTemplate(uint16_t templateId, bool ipv6)
    : IIPFIXTemplate(templateId, ipv6 ? kIPv6Fields : kIPv4Fields), m_ipv6(ipv6) {}

LV_STATUSCODE CTQFlowPerFlowDataTemplate::GetMultipleObjectStream(std::span<uint8_t> room, size_t softRoom,
                                                                  FlowBacklog& flows, std::string_view udid,
                                                                  size_t& written) const {
    return getMultipleObjectStream(GetTemplateId(), m_ipv6, room, softRoom, flows, udid, written);
}
