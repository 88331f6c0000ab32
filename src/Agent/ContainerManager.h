#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Runtime/Status.h"

class PYXFlowObject;

// Knows one kind of container: a runtime whose path alone does not say which code it runs.
class IContainer {
public:
    virtual ~IContainer() = default;

    // Appends the paths of the modules that the record's process runs.
    virtual LV_STATUSCODE GetContainedModules(const PYXFlowObject* flow, std::vector<std::string>& paths) const = 0;

    // Appends the names of its executables, in lower case.
    virtual LV_STATUSCODE GetContainerNames(std::vector<std::string>& names) const = 0;

    virtual bool IsModuleCollectionEnabled() const = 0;
};

// The Java launchers, whose modules are their open archives.
class CJavaContainer : public IContainer {
public:
    LV_STATUSCODE GetContainedModules(const PYXFlowObject* flow, std::vector<std::string>& paths) const override;
    LV_STATUSCODE GetContainerNames(std::vector<std::string>& names) const override;
    bool IsModuleCollectionEnabled() const override { return false; }
};

// Finds the handler of an executable by its path or its file name, whatever their case. Any thread.
class ContainerManager {
public:
    static ContainerManager& GetInstance();

    // The handler stays the caller's, and must live for as long as anyone asks the manager.
    void RegisterContainer(const IContainer& handler);

    bool IsContainer(const std::string& path) const { return find(path) != nullptr; }
    LV_STATUSCODE GetContainer(const std::string& path, const IContainer*& handler) const;
    bool IsModuleCollectionEnabled(const std::string& path) const;

private:
    ContainerManager() { RegisterContainer(m_java); }

    const IContainer* find(std::string path) const;

    CJavaContainer m_java;
    mutable std::mutex m_mutex;
    std::map<std::string, const IContainer*> m_handlers;
};
