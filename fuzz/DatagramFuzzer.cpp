#include <unistd.h>

#include "Agent/DropRules.h"
#include "Agent/ProcessCache.h"
#include "Fuzzer.h"

// The road of a flow: whatever a datagram holds, it must become a record that can be cached and exported.
void Fuzz(ByteView input) {
    APP_FLOW datagram;
    datagram.family = kFamilyIPv4;
    datagram.pid = getpid();
    std::string_view("xn--bcher-kva.example").copy(datagram.destinationHost, sizeof datagram.destinationHost);
    const Bytes damaged = Damage({reinterpret_cast<const uint8_t*>(&datagram), sizeof datagram}, input);
    std::memcpy(static_cast<void*>(&datagram), damaged.data(), sizeof datagram);

    static ProcessCache processes;
    FindDropReason(datagram);
    const auto process = processes.GetProcessObject({.pid = datagram.pid});
    const auto flow = std::make_shared<PYXFlowObject>(datagram, process.get());
    Require(flow->ApplyDataCollectionPolicy());

    uint32_t size = flow->GetSerializedSize();
    Bytes stored(size);
    Require(flow->Serialize(stored, size) == LV_SUCCESS && PYXFlowObject().Deserialize(stored) == LV_SUCCESS);
    Require(EncodeAsIpfix(flow));
}
