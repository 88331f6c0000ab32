#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/System/SharedObjects.h"

// A party on the channel to the VPN agent, which is the publisher. The others are subscribers.
enum MODULE_ID : uint32_t {
    MODULE_ID_PYX = 0,
    MODULE_ID_DOMORA = 1,
    MODULE_ID_STANCEWARD = 2,
    MODULE_ID_PUBLISHER = 4
};

enum PRIMITIVE_TYPE : uint32_t { PRIMITIVE_EVENT = 0, PRIMITIVE_LOCK = 1 };

class IProcessSync {
public:
    virtual ~IProcessSync() = default;

    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    virtual bool Wait(uint32_t milliseconds) = 0;
    virtual bool Signal() = 0;
    virtual bool SignalAll() = 0;
    virtual bool IsValid() const = 0;
    virtual bool Unlink() = 0;
};

// The channel's named semaphores: either the lock of the segment, or the events by which the publisher wakes each
// subscriber. Any thread, but Unlink must have the object to itself.
class CInterProcessSync final : public IProcessSync {
public:
    // Opens the semaphores or creates them. One that another user could have tampered with is refused.
    CInterProcessSync(MODULE_ID module, PRIMITIVE_TYPE type, bool& ok);
    ~CInterProcessSync() override;

    // Gives up after a second.
    bool Lock() override;
    bool Unlock() override;

    // Subscribers only. True once for each post.
    bool Wait(uint32_t milliseconds) override;

    // Posts a subscriber's own event, to end its Wait.
    void Interrupt();

    bool Signal() override;
    bool IsValid() const override;

    // Publisher only.
    bool SignalAll() override;
    bool Unlink() override;

    // Whether a name has come to stand for another semaphore since the constructor looked at it.
    bool IsReplaced() const;

    static void Sleep(uint32_t milliseconds);

    // What stands behind each name that the constructor opens, in order, so that a caller can tell whether another
    // attempt could go differently from the last.
    static std::vector<std::optional<SharedObject>> Look(MODULE_ID module, PRIMITIVE_TYPE type);

private:
    class Semaphore;

    void openLock();
    void openEvents();
    bool isUsableAs(PRIMITIVE_TYPE type, const char* misuse) const;
    bool postEvents();

    const MODULE_ID m_module;
    const PRIMITIVE_TYPE m_type;
    std::vector<Semaphore> m_semaphores; // The lock, a subscriber's own event, or all events for the publisher.
};
