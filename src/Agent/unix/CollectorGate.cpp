#include "Agent/unix/CollectorGate.h"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/OpenFiles.h"

namespace {

constexpr uint32_t kPollIntervalMs = 120000;

} // namespace

// No file or event tells of a kernel feature or a privilege that has been put right, so only trying again finds out.
bool CollectorGate::monitorKdfPolicyFile() {
    Load load = loadKDF();
    if (load == Load::Failed) {
        load = poll();
    }
    return load != Load::Impossible;
}

// A limit that the administrator raises, also of the running process, is found at the next try.
CollectorGate::Load CollectorGate::loadKDF() {
    if (!HasOpenFilesToStart()) {
        return Load::Failed;
    }
    const std::unique_ptr<IPyxApi> api = m_createApi();
    if (!api) {
        LOG_ERROR("PYXAgent_Unix::loadKDF - Unable to create instance of IPyxApi interface. Exiting now.");
        return Load::Impossible;
    }
    LOG_INFO("PYXAgent_Unix::loadKDF - CreateInstance of IPyxApi successful");
    const int status = api->TryLoadKDF();
    if (status == kPyxApiSuccess) {
        LOG_INFO("PYXAgent_Unix::loadKDF - Success: TryLoadKDF");
        return Load::Done;
    }
    if (status == kPyxApiApprovalRequired) {
        LOG_ERROR("PYXAgent_Unix::loadKDF - Failed: TryLoadKDF (error code %d). User approval required.", status);
    } else {
        LOG_ERROR("PYXAgent_Unix::loadKDF - Failed: TryLoadKDF (error code %d)", status);
    }
    return Load::Failed;
}

CollectorGate::Load CollectorGate::poll() {
    Load load = Load::Failed;
    while (load == Load::Failed) {
        if (m_clock.WaitForAny(std::array{&m_shutdown}, kPollIntervalMs) == 0) {
            LOG_INFO("PYXAgent_Unix::monitorKdfPolicyFile - Shutdown signal received.");
            break;
        }
        load = loadKDF();
    }
    return load;
}

// The collector alone needs fewer than the daemon, and lets its descriptors go again after the try, so a load that
// succeeds does not tell that the rest of the start-up will have enough.
bool HasOpenFilesToStart() {
    const uint64_t limit = OpenFiles::RaiseLimit();
    if (limit >= OpenFiles::kNeeded) {
        return true;
    }
    LOG_ERROR("The agent cannot start, since it needs %" PRIu64 " open files: %s", OpenFiles::kNeeded,
              OpenFiles::ErrorText(EMFILE).c_str());
    return false;
}

int rebuildKdf() {
    const std::string directory = PYXUtils::GetDataDirectory();
    const std::string log = directory + "/kavex-wardline-linux64-rebuild-lv_kdf-ko.log";
    const int status = std::system((directory + "/build_lv_ko.sh rebuild > " + log).c_str());
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
    case 0:
        LOG_INFO("Rebuilt Kavex Wardline kernel module successfully.");
        return 0;
    case 1:
        LOG_ERROR("Error: Failed to rebuild Kavex Wardline kernel module. Please check the log : %s", log.c_str());
        return 1;
    case 2:
        LOG_INFO(
            "Kavex Wardline Kernel module is compatible with current kernel release. So no need to rebuild the kernel "
            "module.");
        return 0;
    default:
        LOG_ERROR("Error: Failed to rebuild kdf due to system() failure.");
        return 1;
    }
}
