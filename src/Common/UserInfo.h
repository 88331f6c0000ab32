#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/Runtime/Status.h"

// The word that goes with each user of a flow record: one type and any flags, or 0 when none was found.
enum ACCOUNT_TYPE : uint16_t {
    ACCOUNT_TYPE_USER = 1,
    ACCOUNT_TYPE_ROOT = 4,
    ACCOUNT_FLAG_ROOT_UNDER_USER = 0x2000, // A process of root with an ancestor of another user.
    ACCOUNT_FLAG_DOMAIN = 0x8000,
};

uint16_t AccountTypeOf(uint32_t uid, bool inDirectoryDomain);

// Tells who is logged in on behalf of a process, as "domain\user". Lookups belong to the listener thread.
class CUserInfo {
public:
    static CUserInfo& GetInstance();

    // The console user has changed. Any thread.
    void SetRefreshNeeded() { m_refreshNeeded = true; }

    // The user of the SSH login that the process descends from, or else the console user.
    LV_STATUSCODE GetUserName(uint32_t pid, std::string& user, uint16_t& accountType);

    // LV_NOT_FOUND when there is none. Answers from memory until SetRefreshNeeded.
    LV_STATUSCODE GetConsoleUser(std::string& user, uint16_t& accountType);

    // The directory domain of the accounts whose primary group this is; for local accounts, the host name.
    static LV_STATUSCODE GetDomainOfGroup(uint32_t groupId, std::string& domain, bool& isDirectoryDomain);

private:
    CUserInfo() = default;

    LV_STATUSCODE lookUpConsoleUser();

    std::string m_consoleUser;
    uint16_t m_accountType = 0;
    std::atomic<bool> m_refreshNeeded = true;
    LV_STATUSCODE m_status = LV_NOT_FOUND;
};
