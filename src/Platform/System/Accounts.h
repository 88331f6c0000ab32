#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The password and group databases. They may ask a directory server, so keep the answers. Any thread.

struct Account {
    std::string name;
    gid_t primaryGroup = 0;
};

std::optional<Account> FindAccount(uid_t user);
std::optional<std::string> FindGroupName(gid_t group);
