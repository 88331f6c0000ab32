#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "support/Files.h"

// Standard error may be held by a LogCapture when a sanitizer ends the process.
extern "C" const char* __asan_default_options() {
    return "log_path=stdout";
}
extern "C" const char* __ubsan_default_options() {
    return "log_path=stdout:print_stacktrace=1";
}
extern "C" const char* __tsan_default_options() {
    return "log_path=stdout:second_deadlock_stack=1";
}

// Tests write to the daemon's real paths, so a test program started outside the sandbox starts itself again inside.
int main(int argc, char** argv) {
    std::string sandbox = SourcePath("scripts/sandbox");
    std::vector<char*> command{sandbox.data()};
    command.insert(command.end(), argv, argv + argc + 1);

    testing::InitGoogleMock(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests) && !std::filesystem::exists("/run/sandbox")) {
        execv(command[0], command.data());
        std::perror(command[0]);
        return 1;
    }
    return RUN_ALL_TESTS();
}
