#pragma once

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/FlowCollector/DnsAnswer.h"

// Remembers which name each address was looked up by, and since when: many names share an address, and a flow keeps
// the one that held when it began. The least recently used are forgotten first. One thread at a time.
class HostNames {
public:
    static constexpr size_t kCapacity = 8192;

    void Learn(const DnsAnswer& answer, uint64_t time);

    // Empty if unknown; valid until the next Learn.
    std::string_view NameAt(const ResolvedAddress& address, uint64_t time);

private:
    using Key = std::pair<ResolvedAddress, uint64_t>;
    using Entries = std::list<std::pair<Key, std::string>>;

    Entries m_byUse;
    std::map<Key, Entries::iterator> m_byKey;
};
