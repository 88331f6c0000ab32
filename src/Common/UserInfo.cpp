#include "Common/UserInfo.h"

#include <boost/algorithm/string/predicate.hpp>

#include "Common/unix/ProcessInfo.h"
#include "Platform/Runtime/DeviceInfo.h"
#include "Platform/System/Accounts.h"
#include "Platform/System/ConsoleUser.h"

namespace {

// The nearest SSH daemon above a login's processes runs as the user who logged in.
bool findSshUser(uint32_t pid, std::string& user, uint16_t& accountType) {
    for (int step = 0; pid > 1 && step < CProcessInfo::kMaxAncestors; ++step) {
        CProcessInfo process(pid);
        std::string path;
        if (process.GetPath(path) != LV_SUCCESS) {
            return false;
        }
        if (path == "/usr/sbin/sshd") {
            return process.GetUserInfo(user, accountType) == LV_SUCCESS;
        }
        if (process.GetParentPid(pid) != LV_SUCCESS) {
            return false;
        }
    }
    return false;
}

} // namespace

uint16_t AccountTypeOf(uint32_t uid, bool inDirectoryDomain) {
    return (uid == 0 ? ACCOUNT_TYPE_ROOT : ACCOUNT_TYPE_USER) | (inDirectoryDomain ? ACCOUNT_FLAG_DOMAIN : 0);
}

CUserInfo& CUserInfo::GetInstance() {
    static CUserInfo instance;
    return instance;
}

LV_STATUSCODE CUserInfo::GetUserName(uint32_t pid, std::string& user, uint16_t& accountType) {
    return findSshUser(pid, user, accountType) ? LV_SUCCESS : GetConsoleUser(user, accountType);
}

LV_STATUSCODE CUserInfo::GetConsoleUser(std::string& user, uint16_t& accountType) {
    if (m_refreshNeeded.exchange(false)) {
        m_consoleUser.clear();
        m_accountType = 0;
        m_status = lookUpConsoleUser();
    }
    user = m_consoleUser;
    accountType = m_accountType;
    return m_status;
}

LV_STATUSCODE CUserInfo::GetDomainOfGroup(uint32_t groupId, std::string& domain, bool& isDirectoryDomain) {
    const std::string group = FindGroupName(groupId).value_or("");
    const size_t backslash = group.find('\\');
    isDirectoryDomain =
        backslash != std::string::npos && boost::algorithm::istarts_with(group.substr(backslash + 1), "Domain ");
    if (!isDirectoryDomain) {
        return CDeviceInfo::GetHostName(domain);
    }
    domain = group.substr(0, backslash);
    return LV_SUCCESS;
}

LV_STATUSCODE CUserInfo::lookUpConsoleUser() {
    std::optional<uid_t> uid;
    if (FindConsoleUser(uid) != 0) {
        return LV_FAILURE;
    }
    if (!uid) {
        return LV_NOT_FOUND;
    }
    bool isDirectoryDomain = false;
    if (const std::optional<Account> account = FindAccount(*uid)) {
        std::string domain;
        GetDomainOfGroup(account->primaryGroup, domain, isDirectoryDomain);
        m_consoleUser = domain + '\\' + account->name;
    } else {
        m_consoleUser = "Unknown\\" + std::to_string(*uid);
    }
    m_accountType = AccountTypeOf(*uid, isDirectoryDomain);
    return LV_SUCCESS;
}
