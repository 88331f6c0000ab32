#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Runtime/Status.h"

// What the system knows about one process and its parent. Cheap to build, and meant for the stack of the thread that
// asks. Hashes are 32 raw bytes; owners and their account types are as in Common/UserInfo.h.
class CProcessInfo {
public:
    static constexpr uint32_t kUnknownPid = UINT32_MAX;

    // Ends a walk up the process tree, which can run in a circle when pids are reused while it is under way.
    static constexpr int kMaxAncestors = 1024;

    explicit CProcessInfo(uint32_t pid) : m_pid(pid) {}

    // What the caller knows already. The paths serve for hashing only.
    void SetParentPid(uint32_t pid) { m_parentPid = pid; }
    void SetPath(std::string path) { m_path = std::move(path); }
    void SetParentPath(std::string path) { m_parentPath = std::move(path); }

    LV_STATUSCODE GetPath(std::string& path) const { return GetPathOfPid(m_pid, path); }
    LV_STATUSCODE GetSHA256(std::string& hash) const { return GetSHA256OfPid(m_pid, hash); }
    LV_STATUSCODE GetArguments(std::string& arguments) const { return GetArgumentsOfPid(m_pid, arguments); }
    LV_STATUSCODE GetUserInfo(std::string& user, uint16_t& accountType) const;

    LV_STATUSCODE GetParentPid(uint32_t& pid);
    LV_STATUSCODE GetParentPath(std::string& path);
    LV_STATUSCODE GetParentSHA256(std::string& hash);
    LV_STATUSCODE GetParentArguments(std::string& arguments);
    LV_STATUSCODE GetParentUserInfo(std::string& user, uint16_t& accountType);

    // False as well when the process has ended, or its file is still being hashed. Cheap enough to ask for every flow.
    bool MatchesSHA256(std::string_view hash) const;

    // True for whatever has no executable: an ended process, a zombie, a kernel thread.
    bool IsTerminated() const;

    // LV_DEFERRED while the file is still being hashed; see Platform/Runtime/Sha256HashManager.h.
    LV_STATUSCODE GetSHA256OfPid(uint32_t pid, std::string& hash) const;
    static LV_STATUSCODE GetPathOfPid(uint32_t pid, std::string& path);

    // Joined by blanks, without the program's name.
    static LV_STATUSCODE GetArgumentsOfPid(uint32_t pid, std::string& arguments);

    // The effective user.
    static LV_STATUSCODE GetUidOfPid(uint32_t pid, uint32_t& uid);

    // The owner that GetUserInfo gives for a process of this user, whose parent had `parentPid`, also once the process
    // is gone.
    static LV_STATUSCODE GetUserInfoOfUid(uint32_t uid, uint32_t parentPid, std::string& user, uint16_t& accountType);

    // Appends the paths that end with `suffix`, whatever their case.
    static LV_STATUSCODE GetOpenFiles(uint32_t pid, std::string_view suffix, std::vector<std::string>& paths);

private:
    static LV_STATUSCODE getProcessUserInfo(uint32_t pid, std::string& user, uint16_t& accountType);

    const uint32_t m_pid;
    uint32_t m_parentPid = kUnknownPid;
    std::string m_path;
    std::string m_parentPath;
};
