// The lookups that complete a flow record or a process record. Each one fills only what is still missing.

#include <algorithm>
#include <functional>

#include <boost/algorithm/string/predicate.hpp>

#include "Agent/ContainerManager.h"
#include "Agent/FlowPolicies.h"
#include "Agent/PYXFlowObject.h"
#include "Common/DataCollectionPolicy.h"
#include "Common/NetworkInterfaceInfo.h"
#include "Common/NetworkInterfaceManager.h"
#include "Common/UserInfo.h"
#include "Common/unix/ProcessInfo.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Sha256HashManager.h"
#include "Platform/Runtime/Utf8.h"
#include "Platform/Runtime/Utils.h"

namespace {

constexpr size_t kMaxModules = 20;

// A command line can run to megabytes, and the process cache holds two thousand of them.
constexpr size_t kMaxKeptArguments = 2048;

bool isRealPath(const std::string& path) {
    return !path.empty() && path != kExcludedText && path != kUnknownText;
}

// The functions below serve the process and its parent alike. They return false when a lookup found nothing.

bool fillPathAndName(std::string& fullPath, std::string& path, std::string& name, auto lookUp) {
    bool found = !fullPath.empty() || lookUp(fullPath) == LV_SUCCESS;
    if (!found) {
        fullPath = kUnknownText;
    }
    if (name.empty()) {
        found = found && fullPath != kExcludedText;
        name = found ? LVRuntime::Utils::GetFileNameFromPath(fullPath) : kUnknownText;
    }
    if (path.empty()) {
        path = CutUtf8(fullPath, PYXFlowObject::kMaxText);
    }
    return found;
}

bool fillArguments(std::string& fullArguments, std::string& arguments, auto lookUp) {
    bool found = true;
    if (fullArguments.empty()) {
        std::string text;
        found = lookUp(text) == LV_SUCCESS;
        fullArguments = !found         ? kUnknownText
                        : text.empty() ? kNoArguments
                                       : std::string_view(text).substr(0, kMaxKeptArguments);
    }
    if (arguments.empty() && fullArguments != kNoArguments) {
        arguments = CutUtf8(fullArguments, PYXFlowObject::kMaxText);
    }
    return found;
}

// LV_DEFERRED while the file is still being read: until it is filled in again, the hash reads as not found.
LV_STATUSCODE fillHash(std::string& hash, auto lookUp) {
    const LV_STATUSCODE status = IsHashSet(hash) ? LV_SUCCESS : lookUp(hash);
    if (status != LV_SUCCESS) {
        hash = kZeroHash;
    }
    return status;
}

bool isUserMissing(const std::string& user, uint16_t accountType, FIELD_ID typeId) {
    return user.empty() || (accountType == 0 && !g_mergedPolicy.IsExcluded(typeId));
}

LV_STATUSCODE fillOwner(std::string& user, uint16_t& accountType, auto lookUp) {
    std::string name;
    uint16_t type = 0;
    const LV_STATUSCODE status = lookUp(name, type);
    if (user.empty()) {
        user = status == LV_SUCCESS ? name : kUnknownText;
    }
    if (accountType == 0) {
        accountType = type;
    }
    return status;
}

} // namespace

LV_STATUSCODE PYXFlowObject::PopulateDetails() {
    const LV_STATUSCODE process = populateProcessDetails();
    bool complete = process == LV_SUCCESS;
    complete &= populateUserDetails() == LV_SUCCESS;
    complete &= populateDNSSuffix() == LV_SUCCESS;
    complete &= populateInterfaceId() == LV_SUCCESS;
    return process == LV_DEFERRED ? LV_DEFERRED : complete ? LV_SUCCESS : LV_PARTIAL_SUCCESS;
}

LV_STATUSCODE PYXFlowObject::FillDeferredHashes() {
    CProcessInfo process(pid);
    process.SetParentPid(parentPid);
    return fillHashes(process);
}

// A process that had ended before it was looked up took its parent's pid with it; the collector saw that pid in time.
void PYXFlowObject::learnParent(uint32_t reportedPid) {
    if (parentPid != kUnknownPid || reportedPid == kUnknownPid) {
        return;
    }
    parentPid = reportedPid;
    for (std::string* text : {&parentName, &parentPath, &parentFullPath, &parentArgs, &parentFullArgs, &parentUser}) {
        text->clear();
    }
    PopulateDetails();
}

// All that a flow of a known process still needs, and all of it from memory.
void PYXFlowObject::populateFlowDetails() {
    // The process belongs to no SSH login and nobody was at the console then, but somebody may be there now.
    if (loggedInUserType == 0) {
        std::string user;
        uint16_t accountType = 0;
        const LV_STATUSCODE status = CUserInfo::GetInstance().GetConsoleUser(user, accountType);
        setLoggedInUser(status, std::move(user), accountType);
    }
    populateDNSSuffix();
    populateInterfaceId();
}

LV_STATUSCODE PYXFlowObject::populateProcessDetails() {
    CProcessInfo process(pid);
    process.SetParentPid(parentPid);
    process.GetParentPid(parentPid);

    bool complete =
        fillPathAndName(processFullPath, processPath, processName, std::bind_front(&CProcessInfo::GetPath, &process));
    complete &= fillPathAndName(parentFullPath, parentPath, parentName,
                                std::bind_front(&CProcessInfo::GetParentPath, &process));
    complete &= fillArguments(processFullArgs, processArgs, std::bind_front(&CProcessInfo::GetArguments, &process));
    complete &= fillArguments(parentFullArgs, parentArgs, std::bind_front(&CProcessInfo::GetParentArguments, &process));

    const LV_STATUSCODE hashes = fillHashes(process);

    if (isRealPath(processFullPath) && processFullArgs != kUnknownText && processFullArgs != kNoArguments &&
        ContainerManager::GetInstance().IsModuleCollectionEnabled(processFullPath)) {
        populateModules(processFullPath);
    }
    return hashes == LV_DEFERRED ? LV_DEFERRED : complete && hashes == LV_SUCCESS ? LV_SUCCESS : LV_FAILURE;
}

// Of the paths found, so that the files of a process that has ended are never taken for what it ran.
LV_STATUSCODE PYXFlowObject::fillHashes(CProcessInfo& process) {
    process.SetPath(isRealPath(processFullPath) ? processFullPath : "");
    process.SetParentPath(isRealPath(parentFullPath) ? parentFullPath : "");
    // Without the path, a hash could be of another program than the one that was not found.
    LV_STATUSCODE own = LV_FAILURE;
    if (processFullPath == kUnknownText && !IsHashSet(processHash)) {
        processHash = kZeroHash;
    } else {
        own = fillHash(processHash, std::bind_front(&CProcessInfo::GetSHA256, &process));
    }
    const LV_STATUSCODE parent = fillHash(parentHash, std::bind_front(&CProcessInfo::GetParentSHA256, &process));
    if (own == LV_DEFERRED || parent == LV_DEFERRED) {
        return LV_DEFERRED;
    }
    return own == LV_SUCCESS && parent == LV_SUCCESS ? LV_SUCCESS : LV_FAILURE;
}

LV_STATUSCODE PYXFlowObject::populateUserDetails() {
    CProcessInfo process(pid);
    process.SetParentPid(parentPid);
    LV_STATUSCODE status = LV_SUCCESS;
    if (isUserMissing(loggedInUser, loggedInUserType, FID_LOGGED_IN_USER_TYPE)) {
        std::string user;
        uint16_t accountType = 0;
        status = CUserInfo::GetInstance().GetUserName(pid, user, accountType);
        setLoggedInUser(status, std::move(user), accountType);
    }
    if (isUserMissing(processUser, processUserType, FID_PROCESS_USER_TYPE)) {
        status = fillOwner(processUser, processUserType, std::bind_front(&CProcessInfo::GetUserInfo, &process));
    }
    if (isUserMissing(parentUser, parentUserType, FID_PARENT_USER_TYPE)) {
        status = fillOwner(parentUser, parentUserType, std::bind_front(&CProcessInfo::GetParentUserInfo, &process));
    }
    return status;
}

void PYXFlowObject::setLoggedInUser(LV_STATUSCODE status, std::string user, uint16_t accountType) {
    if (status == LV_SUCCESS) {
        loggedInUser = std::move(user);
        loggedInUserType = accountType;
    } else if (status == LV_NOT_FOUND || loggedInUser.empty()) {
        loggedInUser = status == LV_NOT_FOUND ? kNobodyLoggedIn : kUnknownText;
        loggedInUserType = 0;
    }
}

// By the source address in both directions, so a flow that the remote side began has no suffix.
LV_STATUSCODE PYXFlowObject::populateDNSSuffix() {
    if (!dnsSuffix.empty() || sourceAddress.empty()) {
        return LV_FAILURE;
    }
    const LV_STATUSCODE status = CNetworkInterfaceInfo::GetInstance().GetDNSSuffix(sourceAddress, dnsSuffix);
    if (status != LV_SUCCESS) {
        dnsSuffix = kUnknownText;
    }
    return status;
}

LV_STATUSCODE PYXFlowObject::populateInterfaceId() {
    const std::string& local = direction == DIRECTION_OUTBOUND ? sourceAddress : destinationAddress;
    return CNetworkInterfaceManager::GetInstance().GetInterfaceUID(local, isIPv6 == 0, interfaceId);
}

LV_STATUSCODE PYXFlowObject::populateModules(const std::string& path) {
    const bool needsNames = moduleNames.empty() && !g_mergedPolicy.IsExcluded(FID_MODULE_NAMES);
    const bool needsHashes = moduleHashes.empty() && !g_mergedPolicy.IsExcluded(FID_MODULE_HASHES);
    if (!needsNames && !needsHashes) {
        return LV_SUCCESS;
    }
    const IContainer* container = nullptr;
    std::vector<std::string> paths;
    LV_STATUSCODE status = ContainerManager::GetInstance().GetContainer(path, container);
    if (status == LV_SUCCESS) {
        status = container->GetContainedModules(this, paths);
    }
    if (status != LV_SUCCESS && status != LV_PARTIAL_SUCCESS) {
        return status;
    }
    paths.resize(std::min(paths.size(), kMaxModules));
    if (needsNames) {
        moduleNames = LVRuntime::Utils::GetFileNamesFromPaths(paths);
    }
    return needsHashes ? CSha256HashManagerImpl::AcquireInstance().GetHashSHA256List(paths, moduleHashes, pid) : status;
}

bool PYXFlowObject::matchesDebugPattern(const std::string& pattern) const {
    std::string joined = sourceAddress;
    for (const std::string* text : {&destinationAddress, &processName, &processUser, &parentName, &parentUser,
                                    &loggedInUser, &dnsSuffix, &destinationHost}) {
        joined.append(";").append(*text);
    }
    for (const std::string& name : moduleNames) {
        joined.append(";").append(name);
    }
    if (!boost::algorithm::icontains(joined, pattern)) {
        return false;
    }
    LOG_INFO("Tracking flow with id: %d and data\t %s", flowId, ToString().c_str());
    return true;
}
