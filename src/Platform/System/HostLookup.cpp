#include "Platform/System/HostLookup.h"

#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/Runtime/Owned.h"
#include "Platform/Runtime/Utils.h"

namespace {

// Shared with the resolving thread, which may outlive the caller's interest.
struct PendingLookup {
    Waker finished;
    std::mutex mutex;
    HostLookup result;
};

HostLookup resolve(const std::string& host, uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_flags = flags | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM; // Any one type, or each address is listed once for each.
    addrinfo* first = nullptr;
    if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &first); error != 0) {
        return {{}, gai_strerror(error)};
    }
    const Owned<addrinfo, freeaddrinfo> list(first);
    HostLookup result;
    for (const addrinfo* entry = first; entry != nullptr; entry = entry->ai_next) {
        HostAddress& address = result.addresses.emplace_back();
        address.size = entry->ai_addrlen;
        std::memcpy(&address.storage, entry->ai_addr, address.size);
    }
    return result;
}

// The resolver cannot be interrupted, so it runs on a thread that can be left behind to meet its own timeouts.
HostLookup resolveAside(const std::string& host, uint16_t port, const Waker& stop) {
    const auto pending = std::make_shared<PendingLookup>();
    std::thread([pending, host, port] {
        try {
            const std::lock_guard lock(pending->mutex);
            pending->result = resolve(host, port, 0);
        } catch (const std::bad_alloc&) {
            // The caller finds no address.
        }
        pending->finished.Wake();
    }).detach();

    if (stop.Wait(pending->finished.Descriptor(), POLLIN) != Waker::Result::Ready) {
        return {{}, "The lookup was interrupted"};
    }
    const std::lock_guard lock(pending->mutex);
    return std::move(pending->result);
}

} // namespace

std::string HostAddress::Text() const {
    char text[NI_MAXHOST] = "";
    getnameinfo(Get(), size, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return text;
}

HostLookup LookUpHost(const std::string& host, uint16_t port, const Waker& stop) {
    if (HostLookup literal = resolve(host, port, AI_NUMERICHOST); !literal.addresses.empty()) {
        return literal;
    }
    try {
        return resolveAside(host, port, stop);
    } catch (const std::system_error& error) {
        return {{}, error.what()};
    }
}

bool IsAddressLiteral(std::string_view host) {
    const bool mayHaveScope = host.find(':') != std::string_view::npos;
    return LVRuntime::Utils::ParseIpAddress(mayHaveScope ? host.substr(0, host.find('%')) : host).has_value();
}
