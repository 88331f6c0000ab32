#include "Platform/System/Accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace {

// The entry's texts live in `storage`. A group's entry lists all its members, so a directory's can be very large.
template <typename Entry>
bool findEntry(auto lookUp, id_t id, Entry& entry, std::vector<char>& storage) {
    constexpr size_t kMaxStorage = 16 << 20;
    Entry* found = nullptr;
    storage.resize(1024);
    while (lookUp(id, &entry, storage.data(), storage.size(), &found) == ERANGE && storage.size() < kMaxStorage) {
        storage.resize(4 * storage.size());
    }
    return found != nullptr;
}

} // namespace

std::optional<Account> FindAccount(uid_t user) {
    passwd entry{};
    std::vector<char> storage;
    if (!findEntry(getpwuid_r, user, entry, storage)) {
        return std::nullopt;
    }
    return Account{entry.pw_name, entry.pw_gid};
}

std::optional<std::string> FindGroupName(gid_t group) {
    struct group entry {};
    std::vector<char> storage;
    if (!findEntry(getgrgid_r, group, entry, storage)) {
        return std::nullopt;
    }
    return entry.gr_name;
}
