/*
 * Maps the names of executables to the handlers that can list a runtime's modules. Registration
 * stores a handler under each name it gives, and every lookup goes through find. The mutex guards
 * the map alone: handlers are called outside it, so a slow one does not hold up other lookups.
 */
#include "Agent/ContainerManager.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "Agent/PYXFlowObject.h"
#include "Common/unix/ProcessInfo.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"

LV_STATUSCODE CJavaContainer::GetContainedModules(const PYXFlowObject* flow, std::vector<std::string>& paths) const {
    return flow == nullptr ? LV_INVALID_ARGUMENT : CProcessInfo::GetOpenFiles(flow->pid, ".jar", paths);
}

LV_STATUSCODE CJavaContainer::GetContainerNames(std::vector<std::string>& names) const {
    names.insert(names.end(), {"java", "javaw", "javaws", "jp2launcher"});
    return LV_SUCCESS;
}

ContainerManager& ContainerManager::GetInstance() {
    static ContainerManager instance;
    return instance;
}

void ContainerManager::RegisterContainer(const IContainer& handler) {
    std::vector<std::string> names;
    if (handler.GetContainerNames(names) != LV_SUCCESS) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    for (const std::string& name : names) {
        // A false second means that the name was taken; the new handler has already replaced the
        // old one by then.
        if (!m_handlers.insert_or_assign(name, &handler).second) {
            LOG_WARNING("%s container already exists. Overwriting the old entry\n", name.c_str());
        }
    }
}

// A miss also sets the handler to null, so no pointer from an earlier call survives.
LV_STATUSCODE ContainerManager::GetContainer(const std::string& path, const IContainer*& handler) const {
    handler = find(path);
    return handler != nullptr ? LV_SUCCESS : LV_NOT_FOUND;
}

bool ContainerManager::IsModuleCollectionEnabled(const std::string& path) const {
    const IContainer* handler = find(path);
    return handler != nullptr && handler->IsModuleCollectionEnabled();
}

// Takes the path by value because it lowers the case in place. The whole path is tried before the
// file name: "/opt/bin/Java" is no key, but its "java" is.
const IContainer* ContainerManager::find(std::string path) const {
    boost::algorithm::to_lower(path);
    const std::lock_guard lock(m_mutex);
    auto found = m_handlers.find(path);
    if (found == m_handlers.end()) {
        found = m_handlers.find(LVRuntime::Utils::GetFileNameFromPath(path));
    }
    return found != m_handlers.end() ? found->second : nullptr;
}
