#include "Platform/FlowCollector/HostNames.h"

void HostNames::Learn(const DnsAnswer& answer, uint64_t time) {
    for (const ResolvedAddress& address : answer.addresses) {
        const Key key{address, time};
        if (NameAt(address, time) == answer.name || m_byKey.contains(key)) {
            continue;
        }
        if (m_byKey.size() == kCapacity) {
            m_byKey.erase(m_byUse.front().first);
            m_byUse.pop_front();
        }
        m_byKey.emplace(key, m_byUse.emplace(m_byUse.end(), key, answer.name));
    }
}

std::string_view HostNames::NameAt(const ResolvedAddress& address, uint64_t time) {
    auto found = m_byKey.upper_bound({address, time});
    if (found == m_byKey.begin() || (--found)->first.first != address) {
        return {};
    }
    m_byUse.splice(m_byUse.end(), m_byUse, found->second);
    return found->second->second;
}
