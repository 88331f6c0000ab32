/*
 * Checks the ShellUtils helpers with real commands, files, processes and login records. The
 * fixture works in a scratch folder, because RunShellCommand keeps its UTCmdError file in the
 * current directory, where the tests read it or plant something in its place. The result strings
 * and lists belong to the fixture and are reused from call to call.
 */
#include <utmpx.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Common/unix/ShellUtils.h"
#include "support/Files.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace ShellUtils;
using Lines = std::vector<std::string>;

struct ShellCommands : testing::Test {
    ShellCommands() { fs::current_path(ScratchPath("")); }

    Lines output;
    Lines errors;
    std::string text;
};

TEST_F(ShellCommands, FailOnlyByWritingToStandardError) {
    // Standard output closes well before the error text is written, so the end of the output must
    // not be taken for the end of the command.
    EXPECT_EQ(RunShellCommand("echo a; exec >&-; sleep 0.1; echo late >&2 | cat >/dev/null", output, errors),
              LV_FAILURE);
    EXPECT_EQ(errors, Lines{"late\n"});
    EXPECT_EQ(ReadFile("UTCmdError"), "late\n");

    // An exit status of 3 is still a success, since nothing went to standard error.
    EXPECT_EQ(RunShellCommand("printf '%0256d\\n\\nb' 0; exit 3", output, errors), LV_SUCCESS);
    // Output is appended, so the first command's line is still there. The line of 256 zeros comes
    // in pieces of at most 255 characters: 255 zeros, then the last one with its newline.
    EXPECT_EQ(output, (Lines{"a\n", std::string(255, '0'), "0\n", "\n", "b"}));
}

TEST_F(ShellCommands, RefuseAPlantedErrorFile) {
    WriteFile("./victim", "precious");
    for (const char* plant : {"ln -s victim", "ln victim", "ln -s created", "mkfifo", "install -o 65534 victim"}) {
        Shell(std::string(plant) + " UTCmdError");
        EXPECT_EQ(RunShellCommand("touch created", output, errors), LV_FAILURE) << plant;
        EXPECT_EQ(ReadFile("victim"), "precious") << plant;
        // Both running the command and writing through the dangling link would create this file,
        // so neither may happen.
        EXPECT_FALSE(fs::exists("created")) << plant;
        fs::remove("UTCmdError");
    }
}

TEST_F(ShellCommands, NeverTakeANameAsSyntax) {
    for (const std::string name :
         {"-", "--help", "a b\\c\n", "'; touch planted; '", "\"$(touch planted)`touch planted`"}) {
        WriteFile("./" + name, "abc");
        EXPECT_EQ(GetFileSHA256(name, text), LV_SUCCESS) << name;
        EXPECT_EQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << name;
        // Read as a pattern, the empty alternative after the bar would match any process. Read as
        // a name, it matches none.
        uint32_t pid = 0;
        EXPECT_EQ(GetProcessIdByName(name + ".*|", pid), LV_FAILURE) << name;
    }
    EXPECT_FALSE(fs::exists("planted"));
    EXPECT_EQ(GetFileSHA256("missing", text), LV_FAILURE);
}

TEST_F(ShellCommands, DescribeAProcessWhileItLives) {
    Shell("hostname desk.example");
    const std::string name = "p" + std::to_string(getpid()) + " x";
    const std::string path = ScratchPath(name + "-longer-than-the-kernel-keeps");
    const std::string argument(300, 'a');
    fs::copy_file("/bin/cat", path);
    ChildProcess process({path, "-", argument}, kNobody);

    uint32_t pid = 0;
    // The search gives just the start of a file name that is longer than the 15 characters the
    // kernel keeps of a task's name.
    EXPECT_EQ(GetProcessIdByName(name, pid), LV_SUCCESS);
    ASSERT_EQ(pid, static_cast<uint32_t>(process.Pid()));
    EXPECT_EQ(GetProcessPath(pid, text), LV_SUCCESS);
    EXPECT_EQ(text, path);
    EXPECT_EQ(GetProcessArguments(pid, text), LV_SUCCESS);
    EXPECT_EQ(text, "- " + argument);
    EXPECT_EQ(GetProcessUser(pid, text), LV_SUCCESS);
    // The host part is cut at the first dot, so desk.example becomes desk.
    EXPECT_EQ(text, "desk\\nobody");

    process.Signal(SIGKILL);
    // Until it is reaped, a killed child keeps its pid as a zombie.
    process.Wait();
    EXPECT_EQ(GetProcessPath(pid, text), LV_FAILURE);
    EXPECT_EQ(GetProcessArguments(pid, text), LV_FAILURE);
    EXPECT_EQ(GetProcessIdByName(name, pid), LV_FAILURE);
}

TEST_F(ShellCommands, NameTheFirstUserLoggedIn) {
    Shell("hostname desk");
    EXPECT_EQ(ShellUtils::GetConsoleUser(text), LV_SUCCESS);
    // Without a logged-in user the call still succeeds, with nothing after the backslash.
    EXPECT_EQ(text, "desk\\");

    utmpx login{};
    login.ut_type = USER_PROCESS;
    login.ut_pid = getpid();
    std::string_view("alice").copy(login.ut_user, sizeof login.ut_user);
    WriteFile("/run/utmp", {reinterpret_cast<const char*>(&login), sizeof login});
    EXPECT_EQ(ShellUtils::GetConsoleUser(text), LV_SUCCESS);
    EXPECT_EQ(text, "desk\\alice");
}

} // namespace
