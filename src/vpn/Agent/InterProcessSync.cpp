#include "vpn/Agent/InterProcessSync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/interprocess/sync/named_semaphore.hpp>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/SharedObjects.h"

namespace ipc = boost::interprocess;

namespace {

constexpr const char* kLockName = "KavexLvMemoryLock";
constexpr const char* kEventPrefix = "KavexLvNamedEvent";
constexpr std::array kSubscriberNames{"PYX", "Domora", "Stanceward"};
constexpr int kPermissions = 0644;
constexpr uint32_t kLockTimeoutMs = 1000;

// The lock, a subscriber's own event, or all events for the publisher.
std::vector<std::string> namesOf(MODULE_ID module, PRIMITIVE_TYPE type) {
    if (type == PRIMITIVE_LOCK) {
        return {kLockName};
    }
    std::vector<std::string> names;
    for (uint32_t subscriber = 0; subscriber < kSubscriberNames.size(); ++subscriber) {
        if (module == subscriber || module == MODULE_ID_PUBLISHER) {
            names.push_back(std::string(kEventPrefix) + kSubscriberNames[subscriber]);
        }
    }
    return names;
}

} // namespace

// Its operations throw when they fail.
class CInterProcessSync::Semaphore {
public:
    explicit Semaphore(std::string name) : m_name(std::move(name)) {}

    const char* Name() const { return m_name.c_str(); }
    bool IsOpen() const { return m_handle != nullptr; }

    bool IsReplaced() const {
        const std::optional<SharedObject> current = FindSharedSemaphore(m_name);
        return current && current != m_object;
    }

    // The library does not tell which file it opened, so the name must stand for the same one before and after.
    void Open(unsigned initialCount) {
        m_object = FindSharedSemaphore(m_name);
        while (!m_handle) {
            if (m_object && !m_object->objection.empty()) {
                throw std::runtime_error("refused, since " + m_object->objection);
            }
            auto handle =
                std::make_unique<ipc::named_semaphore>(ipc::open_or_create, Name(), initialCount, kPermissions);
            const std::optional<SharedObject> before = std::exchange(m_object, FindSharedSemaphore(m_name));
            if (before && before == m_object) {
                m_handle = std::move(handle);
            } else if (!before && !m_object) {
                throw std::runtime_error("its owner cannot be checked");
            }
        }
    }

    void Post() { m_handle->post(); }

    bool Take(uint32_t timeoutMs) {
        const auto deadline = ipc::microsec_clock::universal_time() + boost::posix_time::milliseconds(timeoutMs);
        while (true) {
            try {
                return m_handle->timed_wait(deadline);
            } catch (const ipc::interprocess_exception& error) {
                if (error.get_native_error() != EINTR) {
                    throw;
                }
            }
        }
    }

private:
    std::string m_name;
    std::optional<SharedObject> m_object; // What Open found, even if it refused it.
    std::unique_ptr<ipc::named_semaphore> m_handle;
};

CInterProcessSync::CInterProcessSync(MODULE_ID module, PRIMITIVE_TYPE type, bool& ok) : m_module(module), m_type(type) {
    if (module >= kSubscriberNames.size() && module != MODULE_ID_PUBLISHER) {
        LOG_ERROR("unexpected module identity %u", module);
    } else if (type == PRIMITIVE_LOCK) {
        openLock();
    } else if (type == PRIMITIVE_EVENT) {
        openEvents();
    } else {
        LOG_ERROR("unexpected primitive type %d", type);
    }
    ok = IsValid();
}

CInterProcessSync::~CInterProcessSync() = default;

void CInterProcessSync::openLock() {
    try {
        m_semaphores.emplace_back(namesOf(m_module, PRIMITIVE_LOCK).front()).Open(1);
    } catch (const std::exception& error) {
        LOG_ERROR("Unable to create named semaphore - %s", error.what());
    }
}

void CInterProcessSync::openEvents() {
    for (std::string& name : namesOf(m_module, PRIMITIVE_EVENT)) {
        Semaphore& event = m_semaphores.emplace_back(std::move(name));
        try {
            event.Open(0);
        } catch (const std::exception& error) {
            LOG_ERROR("Unable to create named semaphore %s - %s", event.Name(), error.what());
        }
    }
}

bool CInterProcessSync::IsValid() const {
    return !m_semaphores.empty() &&
           std::all_of(m_semaphores.begin(), m_semaphores.end(), std::mem_fn(&Semaphore::IsOpen));
}

bool CInterProcessSync::IsReplaced() const {
    return std::any_of(m_semaphores.begin(), m_semaphores.end(), std::mem_fn(&Semaphore::IsReplaced));
}

bool CInterProcessSync::isUsableAs(PRIMITIVE_TYPE type, const char* misuse) const {
    if (!IsValid()) {
        LOG_ERROR("Synchronization primitive(s) not initialized");
        return false;
    }
    if (m_type != type) {
        LOG_ERROR("%s", misuse);
        return false;
    }
    return true;
}

bool CInterProcessSync::Lock() {
    try {
        return isUsableAs(PRIMITIVE_LOCK, "Cannot lock an event - invalid usage") &&
               m_semaphores.front().Take(kLockTimeoutMs);
    } catch (const std::exception& error) {
        LOG_ERROR("Unable to aquire the lock - %s", error.what());
        return false;
    }
}

bool CInterProcessSync::Unlock() {
    if (!isUsableAs(PRIMITIVE_LOCK, "Cannot unlock an event - invalid usage")) {
        return false;
    }
    try {
        m_semaphores.front().Post();
    } catch (const std::exception& error) {
        LOG_ERROR("Unable to unlock - %s", error.what());
        return false;
    }
    return true;
}

bool CInterProcessSync::Wait(uint32_t milliseconds) {
    if (!isUsableAs(PRIMITIVE_EVENT, "Cannot wait on a lock - invalid usage")) {
        return false;
    }
    if (m_module == MODULE_ID_PUBLISHER) {
        LOG_ERROR("Only the subscribers can wait on event");
        return false;
    }
    try {
        return milliseconds > 0 && m_semaphores.front().Take(milliseconds);
    } catch (const std::exception& error) {
        LOG_ERROR("Unable to wait for event - %s", error.what());
        return false;
    }
}

void CInterProcessSync::Interrupt() {
    if (m_type == PRIMITIVE_EVENT && IsValid()) {
        postEvents();
    }
}

bool CInterProcessSync::Signal() {
    LOG_ERROR("not implemented - target subscriber must be specified");
    return false;
}

bool CInterProcessSync::SignalAll() {
    if (!isUsableAs(PRIMITIVE_EVENT, "Cannot signal a lock - invalid usage")) {
        return false;
    }
    if (m_module != MODULE_ID_PUBLISHER) {
        LOG_ERROR("Only the publisher can signal the event");
        return false;
    }
    return postEvents();
}

bool CInterProcessSync::postEvents() {
    for (Semaphore& event : m_semaphores) {
        try {
            event.Post();
        } catch (const std::exception& error) {
            LOG_ERROR("Unable to signal subscriber %s - %s", event.Name(), error.what());
            return false;
        }
    }
    return true;
}

bool CInterProcessSync::Unlink() {
    if (m_module != MODULE_ID_PUBLISHER) {
        LOG_ERROR("Only the publisher can remove the sync primitives");
        return false;
    }
    bool removedAll = true;
    for (const Semaphore& semaphore : m_semaphores) {
        if (!ipc::named_semaphore::remove(semaphore.Name())) {
            LOG_ERROR("Unable to remove named semaphore %s", semaphore.Name());
            removedAll = false;
        }
    }
    m_semaphores.clear();
    return removedAll;
}

std::vector<std::optional<SharedObject>> CInterProcessSync::Look(MODULE_ID module, PRIMITIVE_TYPE type) {
    std::vector<std::optional<SharedObject>> look;
    for (const std::string& name : namesOf(module, type)) {
        look.push_back(FindSharedSemaphore(name));
    }
    return look;
}

void CInterProcessSync::Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
