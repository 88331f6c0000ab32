#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/System/Links.h"

// The resolver's settings as they were when the object was built, as read-only texts under keys. Each link is one
// service, whose id is its index:
//
//   Setup:/Network/Service/ID/Interface   the link's name
//   State:/Network/Service/ID/DNS         the link's own domain, or else the machine's
//   State:/Network/Global/DNS             the machine's domain
//
// A domain that is not configured has no key.
class ResolverStore {
public:
    static constexpr std::string_view kSetupPrefix = "Setup:/Network/Service/";
    static constexpr std::string_view kStatePrefix = "State:/Network/Service/";
    static constexpr std::string_view kInterfaceSuffix = "/Interface";
    static constexpr std::string_view kDnsSuffix = "/DNS";
    static constexpr std::string_view kGlobalDnsKey = "State:/Network/Global/DNS";

    explicit ResolverStore(const std::vector<Link>& links);

    // The keys that begin and end so.
    std::vector<std::string> Keys(std::string_view prefix, std::string_view suffix) const;

    // Empty for a key that is not there.
    std::string Value(std::string_view key) const;

private:
    void add(std::string key, const std::string& value);

    std::map<std::string, std::string, std::less<>> m_values;
};
