#include "Common/Startable.h"

#include <system_error>

#include "Platform/Runtime/Logger.h"

LV_STATUSCODE Startable::Start() {
    LOG_INFO("Starting %s...", m_name.c_str());
    if (m_state != STOPPED) {
        LOG_ERROR("%s is already running.", m_name.c_str());
        return LV_ALREADY_RUNNING;
    }
    m_state = STARTING;
    try {
        m_thread = std::thread([this] { threadproc(); });
    } catch (const std::system_error& error) {
        LOG_ERROR("%s failed to start threadproc with the exception: %s", m_name.c_str(), error.what());
        m_state = STOPPED;
        return LV_FAILURE;
    }
    m_state = RUNNING;
    LOG_INFO("%s started.", m_name.c_str());
    return LV_SUCCESS;
}

LV_STATUSCODE Startable::Stop() {
    if (m_state == STOPPED) {
        return LV_SUCCESS;
    }
    LOG_INFO("Stopping %s...", m_name.c_str());
    m_state = STOPPING;
    m_stopEvent.Set();
    try {
        m_thread.join();
    } catch (const std::system_error& error) {
        LOG_ERROR("%s failed to join the threadproc with an exception: %s", m_name.c_str(), error.what());
        return LV_FAILURE;
    }
    m_state = STOPPED;
    LOG_INFO("%s stopped.", m_name.c_str());
    return LV_SUCCESS;
}
