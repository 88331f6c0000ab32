#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/PYXObject.h"
#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"
#include "kdf/api/layer4/Datagrams.h"

class CDataCollectionPolicy;
class CProcessInfo;

// What a text field holds in place of a value.
inline constexpr std::string_view kExcludedText = "-";
inline constexpr std::string_view kUnknownText = "Unknown";
inline constexpr std::string_view kNobodyLoggedIn = "<none>";
inline constexpr std::string_view kNoArguments = "PYX_PROCESS_ARGS_EMPTY"; // In the lookup fields only.

// A hash that is excluded or was not found.
inline constexpr char kZeroHashBytes[32]{};
inline constexpr std::string_view kZeroHash(kZeroHashBytes, sizeof kZeroHashBytes);

enum FLOW_DIRECTION : uint8_t { DIRECTION_INBOUND = 0, DIRECTION_OUTBOUND = 1 };

struct FlowSession {
    static constexpr uint32_t kRemoteDesktop = 1;

    uint32_t type = 0; // Anything but kRemoteDesktop is a console session.
    uint16_t id = 0;
    std::string user;
};

// One network flow and what the endpoint knows about it. The process cache also keeps one for each process, which holds
// only the facts of that process. The listener thread builds, enriches and trims a record under the agent's state lock,
// which guards the policies of Agent/FlowPolicies.h; from then on any thread may read it.
class PYXFlowObject final : public PYXObject {
public:
    static constexpr std::string_view kMagic = "PYXN";
    static constexpr std::string_view kLegacyMagic = "PYXO";
    static constexpr uint32_t kUnknownPid = UINT32_MAX;
    static constexpr size_t kHashSize = kZeroHash.size();

    // Paths and arguments are cut to this when the record is filled, never inside a well-formed UTF-8 sequence, and
    // every text but the addresses when it is read back from the cache, so that a record reads the same whether it
    // was sent at once or went through the cache.
    static constexpr size_t kMaxText = 1024;

    PYXFlowObject() = default;
    PYXFlowObject(std::string owner, uint32_t processId, bool ipv6, std::string source, uint16_t fromPort,
                  std::string destination, uint16_t toPort, uint8_t ipProtocol, uint32_t start, uint32_t end,
                  uint64_t startMs, uint64_t endMs, uint64_t received, uint64_t sent);

    // A process record, which is complete after PopulateDetails.
    explicit PYXFlowObject(const PYX_PID_INFO& datagram) : pid(datagram.pid) {}

    // A complete flow record. `process` is the complete record of the flow's process, or null; with one, nothing about
    // the process is looked up again. If it was too late to find the parent, it learns that from the datagram.
    PYXFlowObject(const APP_FLOW& datagram, PYXFlowObject* process);

    // Neither copies the lookup fields, the sessions or the flow id; the constructor takes a new id.
    PYXFlowObject(const PYXFlowObject& other);
    PYXFlowObject& operator=(const PYXFlowObject& other);

    // Leaves out what is not copied, and `tracked` and `isIPv6`.
    bool operator==(const PYXFlowObject& other) const;

    OBJECT_TYPE GetObjectType() const override { return OBJECT_TYPE_FLOW; }
    std::string ToString() const override;

    // Looks up what is still missing. LV_PARTIAL_SUCCESS when any step found nothing or had nothing to do, and
    // LV_DEFERRED, whatever else, when a hash is still being computed: FillDeferredHashes then asks for it again.
    LV_STATUSCODE PopulateDetails();

    // The hashes that are still missing, if they are known by now; LV_DEFERRED until none is being computed.
    LV_STATUSCODE FillDeferredHashes();

    // What filter rules compare. Hashes come as raw bytes, and only fields with `isText` take wildcards.
    std::string GetFieldText(uint32_t fieldId, bool& isText) const;

    // One text for each session, such as "console:001f:bob".
    void GetSessionList(std::vector<std::string>& texts) const;

    void ExcludeFields(const CDataCollectionPolicy& policy);
    void AnonymiseFields(const CDataCollectionPolicy& policy);

    // Trims the record as the profile's policy says; false, with the record unchanged, when its filter rejects it.
    bool ApplyDataCollectionPolicy();

    uint32_t GetSerializedSize() const;

    // `size` receives the bytes written, or with LV_BUFFER_TOO_SMALL the bytes needed.
    LV_STATUSCODE Serialize(std::span<uint8_t> buffer, uint32_t& size) const;

    // Reads any stored form, the legacy one too, into a new record. A failure leaves it partly filled.
    LV_STATUSCODE Deserialize(ByteView buffer);

    bool tracked = false; // It matched the troubleshooting pattern, so its way is logged.
    uint32_t pid = 0;
    uint32_t parentPid = kUnknownPid;
    std::string sourceAddress;
    uint16_t sourcePort = 0;
    std::string destinationAddress;
    uint16_t destinationPort = 0;
    uint8_t direction = DIRECTION_INBOUND; // The source is the side that began.
    uint32_t interfaceId = 0;
    std::string processName;
    std::string processPath;
    std::string parentName;
    std::string parentPath;
    std::string processArgs;
    std::string parentArgs;
    std::string processHash; // Hashes are raw SHA-256 values.
    std::string parentHash;
    std::vector<std::string> moduleNames;
    std::vector<std::string> moduleHashes;
    std::string loggedInUser;
    uint16_t loggedInUserType = 0;
    std::string processUser;
    uint16_t processUserType = 0;
    std::string parentUser;
    uint16_t parentUserType = 0;
    std::string dnsSuffix;
    std::string destinationHost;
    uint8_t protocol = 0;
    uint32_t startSeconds = 0;
    uint64_t startMilliseconds = 0;
    uint32_t endSeconds = 0;
    uint64_t endMilliseconds = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint32_t isIPv6 = 0;
    std::vector<FlowSession> sessions;
    uint32_t flowId = 0;

    // The lookup fields: what the enrichment found, before it is cut for export. Any text here stops the lookup.
    std::string processFullPath;
    std::string parentFullPath;
    std::string processFullArgs;
    std::string parentFullArgs;

private:
    static uint32_t nextFlowId();

    void takeEndpoints(const APP_FLOW& datagram);
    void normaliseMappedAddresses(std::string& local, std::string& remote);
    void takeMeasurements(const APP_FLOW& datagram);
    void takeNamesAndHashes(const APP_FLOW& datagram);
    void takeProcessFacts(const PYXFlowObject& process);

    void learnParent(uint32_t reportedPid);
    void populateFlowDetails();
    void setLoggedInUser(LV_STATUSCODE status, std::string user, uint16_t accountType);
    LV_STATUSCODE populateProcessDetails();
    LV_STATUSCODE fillHashes(CProcessInfo& process);
    LV_STATUSCODE populateUserDetails();
    LV_STATUSCODE populateDNSSuffix();
    LV_STATUSCODE populateInterfaceId();
    LV_STATUSCODE populateModules(const std::string& path);
    bool matchesDebugPattern(const std::string& pattern) const;

    void deserializeV1(ByteReader& in, bool hasDirection);
    void deserializeV2(ByteReader& in, bool hasDirection);
    void deserializeV3(ByteReader& in);
    void deserializeLegacy(ByteReader& in);
};

FLOW_DIRECTION DirectionOfInitiator(uint8_t initiator);
std::string IPv4AddressText(const FLOW_SOCKADDR& address);
std::string IPv6AddressText(const FLOW_SOCKADDR& address);

// Whether any byte is not zero.
bool IsHashSet(std::string_view hash);

bool IsUnspecifiedAddress(std::string_view address);
