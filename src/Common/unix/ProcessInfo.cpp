#include "Common/unix/ProcessInfo.h"

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>

#include "Common/UserInfo.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Sha256HashManager.h"
#include "Platform/System/Accounts.h"
#include "Platform/System/ProcessTable.h"

namespace {

constexpr uint32_t kKernelPid = 0;
constexpr size_t kMaxUserName = 255;

// The kernel has no entry; it counts as root's and as its own parent.
std::optional<ProcessTable::Entry> findEntry(uint32_t pid) {
    return pid == kKernelPid ? ProcessTable::Entry{} : ProcessTable::FindEntry(pid);
}

// With an empty path, of whatever the process runs now.
LV_STATUSCODE findDigest(uint32_t pid, const std::string& path, Sha256Digest& digest) {
    digest = {};
    return pid == kKernelPid ? LV_SUCCESS : CSha256HashManagerImpl::AcquireInstance().GetHashSHA256(path, digest, pid);
}

bool hasAncestorOtherThanRoot(uint32_t pid) {
    std::optional<ProcessTable::Entry> entry = findEntry(pid);
    for (int step = 0; entry && entry->parentPid != kKernelPid && step < CProcessInfo::kMaxAncestors; ++step) {
        entry = findEntry(entry->parentPid);
        if (!entry) {
            LOG_INFO("could not get process UID.");
        } else if (entry->effectiveUser != 0) {
            return true;
        }
    }
    return false;
}

// The parent's side of hasAncestorOtherThanRoot, for a process that may be gone.
bool isOrIsBelowAnotherUser(uint32_t pid) {
    if (pid == kKernelPid || pid == CProcessInfo::kUnknownPid) {
        return false;
    }
    const std::optional<ProcessTable::Entry> entry = findEntry(pid);
    if (!entry) {
        LOG_INFO("could not get process UID.");
        return false;
    }
    return entry->effectiveUser != 0 || hasAncestorOtherThanRoot(pid);
}

} // namespace

LV_STATUSCODE CProcessInfo::GetUserInfo(std::string& user, uint16_t& accountType) const {
    return getProcessUserInfo(m_pid, user, accountType);
}

LV_STATUSCODE CProcessInfo::GetParentPid(uint32_t& pid) {
    if (m_parentPid == kUnknownPid) {
        const auto entry = findEntry(m_pid);
        if (!entry) {
            return LV_FAILURE;
        }
        m_parentPid = entry->parentPid;
    }
    pid = m_parentPid;
    return LV_SUCCESS;
}

LV_STATUSCODE CProcessInfo::GetParentPath(std::string& path) {
    uint32_t parent = 0;
    return GetParentPid(parent) == LV_SUCCESS ? GetPathOfPid(parent, path) : LV_FAILURE;
}

LV_STATUSCODE CProcessInfo::GetParentSHA256(std::string& hash) {
    uint32_t parent = 0;
    return GetParentPid(parent) == LV_SUCCESS ? GetSHA256OfPid(parent, hash) : LV_FAILURE;
}

LV_STATUSCODE CProcessInfo::GetParentArguments(std::string& arguments) {
    uint32_t parent = 0;
    return GetParentPid(parent) == LV_SUCCESS ? GetArgumentsOfPid(parent, arguments) : LV_FAILURE;
}

LV_STATUSCODE CProcessInfo::GetParentUserInfo(std::string& user, uint16_t& accountType) {
    uint32_t parent = 0;
    accountType = 0;
    return GetParentPid(parent) == LV_SUCCESS ? getProcessUserInfo(parent, user, accountType) : LV_FAILURE;
}

bool CProcessInfo::MatchesSHA256(std::string_view hash) const {
    Sha256Digest digest;
    return findDigest(m_pid, m_path, digest) == LV_SUCCESS && AsText(digest) == hash;
}

bool CProcessInfo::IsTerminated() const {
    std::string path;
    return GetPath(path) != LV_SUCCESS;
}

LV_STATUSCODE CProcessInfo::GetSHA256OfPid(uint32_t pid, std::string& hash) const {
    const std::string noPath;
    Sha256Digest digest;
    const LV_STATUSCODE status = findDigest(pid,
                                            pid == m_pid         ? m_path
                                            : pid == m_parentPid ? m_parentPath
                                                                 : noPath,
                                            digest);
    if (status == LV_SUCCESS) {
        hash = AsText(digest);
    }
    return status;
}

LV_STATUSCODE CProcessInfo::GetPathOfPid(uint32_t pid, std::string& path) {
    std::optional<std::string> found = pid == kKernelPid ? "kernel_task" : ProcessTable::ExecutablePath(pid);
    if (!found) {
        return LV_FAILURE;
    }
    path = std::move(*found);
    return LV_SUCCESS;
}

LV_STATUSCODE CProcessInfo::GetArgumentsOfPid(uint32_t pid, std::string& arguments) {
    std::optional<std::string> line = ProcessTable::CommandLine(pid);
    if (!line) {
        return LV_FAILURE;
    }
    // A process that gives itself a title fills up the rest of the line with NULs.
    line->erase(line->find_last_not_of('\0') + 1);
    const size_t endOfName = line->find('\0');
    arguments = endOfName == std::string::npos ? "" : line->substr(endOfName + 1);
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    return LV_SUCCESS;
}

LV_STATUSCODE CProcessInfo::GetUidOfPid(uint32_t pid, uint32_t& uid) {
    const auto entry = findEntry(pid);
    if (!entry) {
        return LV_FAILURE;
    }
    uid = entry->effectiveUser;
    return LV_SUCCESS;
}

LV_STATUSCODE CProcessInfo::GetOpenFiles(uint32_t pid, std::string_view suffix, std::vector<std::string>& paths) {
    std::optional<std::vector<std::string>> files = ProcessTable::OpenFiles(pid);
    if (!files) {
        return LV_FAILURE;
    }
    for (std::string& path : *files) {
        if (boost::algorithm::iends_with(path, suffix)) {
            paths.push_back(std::move(path));
        }
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CProcessInfo::getProcessUserInfo(uint32_t pid, std::string& user, uint16_t& accountType) {
    accountType = 0;
    const std::optional<ProcessTable::Entry> entry = findEntry(pid);
    return entry ? GetUserInfoOfUid(entry->effectiveUser, pid == kKernelPid ? kKernelPid : entry->parentPid, user,
                                    accountType)
                 : LV_NOT_FOUND;
}

LV_STATUSCODE CProcessInfo::GetUserInfoOfUid(uint32_t uid, uint32_t parentPid, std::string& user,
                                             uint16_t& accountType) {
    accountType = 0;
    const std::optional<Account> account = FindAccount(uid);
    if (!account || account->name.size() > kMaxUserName) {
        return LV_NOT_FOUND;
    }
    std::string domain;
    bool isDirectoryDomain = false;
    const LV_STATUSCODE status = CUserInfo::GetDomainOfGroup(account->primaryGroup, domain, isDirectoryDomain);
    accountType = AccountTypeOf(uid, isDirectoryDomain);
    if (uid == 0 && isOrIsBelowAnotherUser(parentPid)) {
        accountType |= ACCOUNT_FLAG_ROOT_UNDER_USER;
    }
    user = domain.empty() ? account->name : domain + '\\' + account->name;
    return status;
}
