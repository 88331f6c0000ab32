#pragma once

#include <memory>
#include <optional>
#include <span>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/System/SharedObjects.h"
#include "vpn/Agent/InterProcessSync.h"

namespace boost::interprocess {
class mapped_region;
class shared_memory_object;
} // namespace boost::interprocess

class ISharedMemory {
public:
    // Both move exactly the declared size, and set `length` to it whether or not the caller's buffer is suitable.
    virtual bool ReadSharedMemory(uint32_t& length, std::span<uint8_t> buffer) = 0;
    virtual bool WriteToSharedMemory(ByteView data, uint32_t& length) = 0;

    virtual bool RemoveSharedMemory() = 0;
    virtual bool initSharedMemory(ByteView initialContents) = 0;
    virtual bool detachSharedMemory() = 0;

protected:
    ~ISharedMemory() = default;
};

// The channel's segment with its lock. Whichever party comes first creates it; only the publisher writes to it and
// removes it. One that another user could have tampered with is refused. One thread at a time.
class CSharedMemory final : public ISharedMemory {
public:
    // A segment that has to be created starts with `initialContents`, followed by zeros.
    CSharedMemory(MODULE_ID module, uint32_t size, bool& ok, ByteView initialContents = {});
    ~CSharedMemory();

    bool ReadSharedMemory(uint32_t& length, std::span<uint8_t> buffer) override;
    bool WriteToSharedMemory(ByteView data, uint32_t& length) override;
    bool RemoveSharedMemory() override;
    bool initSharedMemory(ByteView initialContents) override;
    bool detachSharedMemory() override;

    // Whether another segment or lock has taken the place of ours, as after a restart of the publisher.
    bool IsReplaced() const;

    // What stands behind the names of the segment and its lock; see CInterProcessSync::Look.
    static std::vector<std::optional<SharedObject>> Look(MODULE_ID module);

private:
    bool isPublisher() const { return m_module == MODULE_ID_PUBLISHER; }
    bool createSegment(uint32_t size, ByteView initialContents);
    bool takeOver(uint32_t size, ByteView initialContents);
    bool recreate(uint32_t size, ByteView initialContents);
    bool isTrustworthy();
    bool open();
    bool resize(uint32_t size);
    bool attach(bool writable);

    const MODULE_ID m_module;
    const uint32_t m_size;
    std::optional<SharedObject> m_identity;
    std::unique_ptr<boost::interprocess::shared_memory_object> m_object;
    std::unique_ptr<boost::interprocess::mapped_region> m_region;
    std::unique_ptr<CInterProcessSync> m_lock;
};
