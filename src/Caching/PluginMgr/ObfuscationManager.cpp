/*
 * Passes a record through a chain of stages, each working on the previous one's result; the
 * reverse order on the way back undoes the last stage first.
 */
#include "Caching/PluginMgr/ObfuscationManager.h"

#include <algorithm>

LV_STATUSCODE CPluginMgr::AddPlugin(IPYXCachePlugin* plugin) {
    if (plugin == nullptr) {
        return LV_FAILURE;
    }
    m_plugins.push_back(plugin);
    return LV_SUCCESS;
}

LV_STATUSCODE CPluginMgr::ProcessForward(Bytes& record) {
    const auto passes = [&](IPYXCachePlugin* plugin) { return plugin->ProcessForward(record) == LV_SUCCESS; };
    // The first failure ends the run, and what earlier plugins did to the record stays.
    return std::all_of(m_plugins.begin(), m_plugins.end(), passes) ? LV_SUCCESS : LV_FAILURE;
}

LV_STATUSCODE CPluginMgr::ProcessBackward(Bytes& record) {
    const auto passes = [&](IPYXCachePlugin* plugin) { return plugin->ProcessBackward(record) == LV_SUCCESS; };
    return std::all_of(m_plugins.rbegin(), m_plugins.rend(), passes) ? LV_SUCCESS : LV_FAILURE;
}
