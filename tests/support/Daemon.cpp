#include "support/Daemon.h"

#include <csignal>
#include <filesystem>

#include <sqlite3.h>

#include "Platform/Runtime/Owned.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Wait.h"

std::string Daemon::Path() {
    return BuildPath("lvpyxagent");
}

namespace {

std::vector<std::string> commandOf(Daemon::Mode mode, std::vector<std::string> launcher) {
    launcher.push_back(Daemon::Path());
    if (mode == Daemon::CONSOLE) {
        launcher.emplace_back("-console");
    }
    return launcher;
}

} // namespace

Daemon::Daemon(Mode mode, const std::vector<std::string>& launcher) : ChildProcess(commandOf(mode, launcher)) {
    // It looks at the profile once during start-up and, if there is one, again as the main loop begins.
    const bool hasProfile = std::filesystem::exists(kProfilePath);
    if (!Output().WaitFor("Profile monitor started.") || !Output().WaitFor("Profile changed.", hasProfile ? 2 : 1)) {
        throw std::runtime_error("The daemon did not start");
    }
}

// Nothing marks the end of a dump but the start of the next.
std::string Daemon::State() {
    constexpr std::string_view kFirstLine = "PYX TND state";
    const size_t dumps = Output().Count(kFirstLine);
    for (size_t dump = 1; dump <= 2; ++dump) {
        Signal(SIGUSR1);
        if (!Output().WaitFor(kFirstLine, dumps + dump)) {
            throw std::runtime_error("The daemon did not dump its state");
        }
    }
    const std::string log = Output().Text();
    const size_t end = log.rfind(kFirstLine);
    const size_t start = log.rfind(kFirstLine, end - 1);
    return log.substr(start, end - start);
}

bool Daemon::WaitForState(std::string_view text) {
    return WaitUntil([&] { return State().find(text) != std::string::npos; });
}

std::optional<int> Daemon::Stop() {
    Signal(SIGTERM);
    return Wait(5s);
}

int64_t CachedRows() {
    const std::string path = kDataDirectory + "/PYX.db";
    sqlite3* opened = nullptr;
    sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                    nullptr);
    const Owned<sqlite3, sqlite3_close> database(opened);
    int64_t rows = -1;
    const auto keep = [](void* count, int, char** values, char**) {
        *static_cast<int64_t*>(count) = std::stoll(values[0]);
        return 0;
    };
    sqlite3_exec(opened, "SELECT COUNT(*) FROM PROCESS_DATA", keep, &rows, nullptr);
    return std::filesystem::exists(path + "-journal") ? -1 : rows;
}
