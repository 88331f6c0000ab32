#include "Platform/System/ResolverStore.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// The first domain on the last line that begins with `keyword`, which is followed by blanks or by "=".
std::string firstDomain(const std::string& path, std::string_view keyword) {
    std::string domain;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        line.erase(std::min(line.find_first_of("#;"), line.size()));
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == '=' || c == '"'; }, ' ');
        std::istringstream words(line);
        if (std::string word; !(words >> word) || word != keyword) {
            continue;
        }
        domain.clear();
        // A "~" marks a domain that only routes queries, and "." stands for none.
        for (std::string word; domain.empty() && words >> word;) {
            domain = word.starts_with('~') ? "" : word.substr(0, word.find_last_not_of('.') + 1);
        }
    }
    return domain;
}

std::string machineDomain() {
    const std::string path = "/etc/resolv.conf";
    const std::string domain = firstDomain(path, "domain");
    return domain.empty() ? firstDomain(path, "search") : domain;
}

// What systemd-resolved was told about the link, or else what systemd-networkd has configured or leased for it.
std::string ownDomain(const std::string& index) {
    const std::string domain = firstDomain("/run/systemd/resolve/netif/" + index, "DOMAINS");
    return domain.empty() ? firstDomain("/run/systemd/netif/links/" + index, "DOMAINS") : domain;
}

} // namespace

ResolverStore::ResolverStore(const std::vector<Link>& links) {
    const std::string global = machineDomain();
    add(std::string(kGlobalDnsKey), global);
    for (const Link& link : links) {
        const std::string id = std::to_string(link.index);
        const std::string own = ownDomain(id);
        add(std::string(kSetupPrefix).append(id).append(kInterfaceSuffix), link.name);
        add(std::string(kStatePrefix).append(id).append(kDnsSuffix), own.empty() ? global : own);
    }
}

std::vector<std::string> ResolverStore::Keys(std::string_view prefix, std::string_view suffix) const {
    std::vector<std::string> keys;
    for (auto entry = m_values.lower_bound(prefix); entry != m_values.end() && entry->first.starts_with(prefix);
         ++entry) {
        if (entry->first.ends_with(suffix)) {
            keys.push_back(entry->first);
        }
    }
    return keys;
}

std::string ResolverStore::Value(std::string_view key) const {
    const auto entry = m_values.find(key);
    return entry != m_values.end() ? entry->second : "";
}

void ResolverStore::add(std::string key, const std::string& value) {
    if (!value.empty()) {
        m_values.emplace(std::move(key), value);
    }
}
