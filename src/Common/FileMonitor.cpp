/*
 * Runs a thread that sleeps on a file watch and passes each change on as a signal of the caller's
 * event. StopMonitor wakes that thread through the Waker and joins it.
 */
#include "Common/FileMonitor.h"

#include <optional>
#include <thread>

#include "Platform/Runtime/Logger.h"
#include "Platform/System/FileWatch.h"

namespace {

class CFileMonitorMac final : public IFileMonitor {
public:
    // A std::thread that is destroyed while joinable ends the process.
    ~CFileMonitorMac() override { StopMonitor(); }

    LV_STATUSCODE StartMonitor(boost_ext::condition_event& event, const std::string& path) override {
        // Still true when the thread has ended by itself after an error, so a restart needs
        // StopMonitor first.
        if (m_thread.joinable()) {
            LOG_ERROR("Profile monitor already running.");
            return LV_ALREADY_RUNNING;
        }
        try {
            m_stop.emplace();
            // The thread gets its own copy of the path, but only references to the event and the
            // Waker. Success means that it was started; if the watch then fails, that is only
            // logged.
            m_thread = std::thread(fileMonitorProc, path, std::ref(event), std::cref(*m_stop));
        } catch (const std::exception& error) {
            LOG_ERROR("Caught exception: %s", error.what());
            return LV_FAILURE;
        }
        LOG_INFO("Profile monitor started.");
        return LV_SUCCESS;
    }

    LV_STATUSCODE StopMonitor() override {
        if (!m_thread.joinable()) {
            return LV_NOT_INITIALIZED;
        }
        // Must come before the join, which would otherwise wait for a thread that is still
        // watching.
        m_stop->Wake();
        m_thread.join();
        LOG_INFO("Main profile monitor thread exited.");
        return LV_SUCCESS;
    }

private:
    // The try block covers the whole function, because an exception that leaves a thread ends the
    // process.
    static void fileMonitorProc(const std::string& path, boost_ext::condition_event& event, const Waker& stop) try {
        FileWatch watch(path);
        if (!watch.Ok()) {
            LOG_ERROR("kqueue init error");
            return;
        }
        FileWatch::Result result{};
        while ((result = watch.Wait(stop)) == FileWatch::Result::Changed) {
            event.Set();
        }
        if (result == FileWatch::Result::Failed) {
            LOG_ERROR("kevent error.");
        }
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
    }

    std::optional<Waker> m_stop;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<IFileMonitor> CreateFileMonitor() {
    return std::make_unique<CFileMonitorMac>();
}
