/*
 * Drives a file monitor through real changes on disk and checks when it signals the condition
 * event that the fixture shares with it. A test starts the monitor, takes the signal that a start
 * on an existing file gives, then makes a change and waits for its signal before the next one. A
 * wait uses up the signal it sees, so a skipped wait would let a late signal pass for the answer
 * to a later change.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Common/FileMonitor.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Log.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

struct FileMonitor : testing::Test {
    bool Signalled(std::chrono::milliseconds limit = 20s) {
        return event.TimedWait(std::chrono::steady_clock::now() + limit);
    }

    // Sooner than the retry for a missing file would have found it.
    bool SignalledPromptly() { return Signalled(2500ms); }

    bool StaysQuiet() { return !Signalled(200ms); }

    void Start() { ASSERT_EQ(monitor->StartMonitor(event, kProfilePath), LV_SUCCESS); }

    // The monitor is declared last and so destroyed first, while the event it signals and the log
    // still exist.
    LogCapture log;
    boost_ext::condition_event event;
    std::unique_ptr<IFileMonitor> monitor = CreateFileMonitor();
};

TEST_F(FileMonitor, SignalsOnceAtEveryStart) {
    WriteFile(kProfilePath, "a");
    // The second run shows that a stopped monitor can start again; the exit line is counted over
    // both runs, so it stands at 1 and then at 2.
    for (size_t run = 1; run <= 2; ++run) {
        EXPECT_EQ(monitor->StopMonitor(), LV_NOT_INITIALIZED);
        Start();
        EXPECT_EQ(monitor->StartMonitor(event, kProfilePath), LV_ALREADY_RUNNING);
        EXPECT_TRUE(Signalled());
        EXPECT_TRUE(StaysQuiet());
        EXPECT_EQ(monitor->StopMonitor(), LV_SUCCESS);
        EXPECT_EQ(log.Count("Main profile monitor thread exited."), run);
    }
}

TEST_F(FileMonitor, SeesEveryKindOfChangeWhileTheOldFileIsHeldOpen) {
    WriteFile(kProfilePath, "a");
    Start();
    ASSERT_TRUE(Signalled());
    for (int round = 0; round < 3; ++round) {
        std::ofstream held(kProfilePath, std::ios::app);
        held << "b" << std::flush;
        ASSERT_TRUE(Signalled());
        ReplaceFile(kProfilePath, "c");
        ASSERT_TRUE(Signalled());
    }
    fs::rename(kProfilePath, kProfilePath + ".old");
    ASSERT_TRUE(Signalled());
    fs::rename(kProfilePath + ".old", kProfilePath);
    ASSERT_TRUE(SignalledPromptly());
    // An open stream keeps the removed file's inode alive, so the monitor has to react to the loss
    // of the name, not to the end of the inode.
    const std::ifstream held(kProfilePath);
    fs::remove(kProfilePath);
    ASSERT_TRUE(Signalled());
    WriteFile(kProfilePath, "d");
    EXPECT_TRUE(SignalledPromptly());
}

TEST_F(FileMonitor, IgnoresNeighboursAndWhatLeavesTheContentsAlone) {
    WriteFile(kProfilePath, "a");
    Start();
    ASSERT_TRUE(Signalled());
    ReplaceFile(kDataDirectory + "/PYX.db", "b");
    fs::permissions(kProfilePath, fs::perms(0600));
    ReadFile(kProfilePath);
    // std::clock counts processor time, not elapsed time: a waiting monitor uses next to none
    // during the 200 ms, a looping one would pass the limit of 50 ms.
    const std::clock_t before = std::clock();
    EXPECT_TRUE(StaysQuiet());
    EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 20) << "The monitor spins";
}

TEST_F(FileMonitor, FollowsTheNameThroughMissingAndSwappedDirectories) {
    fs::remove_all("/opt/kavex/wardline");
    Start();
    EXPECT_TRUE(StaysQuiet());
    ReplaceFile(kProfilePath, "a");
    ASSERT_TRUE(SignalledPromptly());
    fs::rename("/opt/kavex/wardline", "/opt/kavex/previous");
    ASSERT_TRUE(Signalled());
    // The old file lives on under another directory, and a write to it must not count, since the
    // monitor follows the path and not the file it first found.
    WriteFile("/opt/kavex/previous/PYX/PYX_ServiceProfile.xml", "b");
    EXPECT_TRUE(StaysQuiet());
    WriteFile(kProfilePath, "c");
    EXPECT_TRUE(SignalledPromptly());
}

TEST_F(FileMonitor, FollowsASymbolicLinkToItsTarget) {
    const std::string target = ScratchPath("target");
    WriteFile(target, "a");
    fs::create_directory(kDataDirectory);
    fs::create_symlink(target, kProfilePath);
    Start();
    ASSERT_TRUE(Signalled());
    const std::ifstream held(target);
    ReplaceFile(target, "b");
    ASSERT_TRUE(Signalled());
    fs::remove(target);
    ASSERT_TRUE(Signalled());
    WriteFile(target, "c");
    EXPECT_TRUE(Signalled());
}

} // namespace
