#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Common/PersistedState.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Log.h"

namespace {

namespace fs = std::filesystem;

const std::string kPath = kDataDirectory + "/state";

CPersistedState state(bool ownerOnly = false) {
    return {kDataDirectory, "state", ownerOnly};
}

TEST(PersistedState, ReadsBackOnlyAValueOfTheExpectedSize) {
    const LogCapture log;
    Bytes two(2);
    Bytes four(4);
    EXPECT_EQ(state().readData(two), LV_NOT_FOUND);
    EXPECT_TRUE(log.Has("CPersistedData::readFromFile()- File open failed: No such file or directory"));

    CPersistedState writer = state();
    EXPECT_EQ(writer.writeData(AsBytes("ab")), LV_SUCCESS);
    EXPECT_EQ(ReadFile(kPath), "ab");
    EXPECT_EQ(state().readData(two), LV_SUCCESS);
    EXPECT_EQ(AsText(two), "ab");
    EXPECT_EQ(state().readData(four), LV_FAILURE);
    EXPECT_EQ(state().readData(std::span(two).first(1)), LV_FAILURE);
    EXPECT_EQ(log.Count("Data in Persisted File not of expected length."), 2U);

    fs::remove(kPath);
    two = {0, 0};
    EXPECT_EQ(writer.readData(two), LV_SUCCESS);
    EXPECT_EQ(AsText(two), "ab");
    EXPECT_EQ(writer.readData(four), LV_FAILURE);
}

TEST(PersistedState, ASecretNeverEntersAFileThatOthersCouldOpen) {
    umask(0);
    WriteFile(kPath, "old");
    WriteFile(kPath + ".tmp", "");
    std::ifstream heldFile(kPath);
    std::ifstream heldLeftover(kPath + ".tmp");
    EXPECT_EQ(state(true).writeData(AsBytes("key")), LV_SUCCESS);
    EXPECT_EQ(fs::status(kPath).permissions(), fs::perms(0600));
    EXPECT_EQ(heldFile.get(), 'o');
    EXPECT_EQ(heldLeftover.get(), EOF);

    fs::permissions(kPath, fs::perms(0644));
    Bytes key(3);
    EXPECT_EQ(state(true).readData(key), LV_SUCCESS);
    EXPECT_EQ(fs::status(kPath).permissions(), fs::perms(0600));
}

TEST(PersistedState, AFailedWriteKeepsTheOldValue) {
    const LogCapture log;
    fs::create_directory(kDataDirectory);
    ASSERT_EQ(mount("tmpfs", kDataDirectory.c_str(), "tmpfs", 0, "nr_blocks=1"), 0);
    EXPECT_EQ(state().writeData(AsBytes("old")), LV_SUCCESS);
    EXPECT_EQ(state().writeData(AsBytes("new")), LV_FAILURE);
    EXPECT_TRUE(log.Has("CPersistedData::writeToFile - FileWrite failed with 28."));
    EXPECT_EQ(state().writeData(AsBytes("")), LV_FAILURE);
    EXPECT_EQ(ReadFile(kPath), "old");
    EXPECT_FALSE(fs::exists(kPath + ".tmp"));
    umount(kDataDirectory.c_str());

    EXPECT_EQ(CPersistedState(kDataDirectory + "/no/parent", "state", false).writeData(AsBytes("a")), LV_FAILURE);
    EXPECT_TRUE(log.Has("Error creating file for " + kDataDirectory + "/no/parent failed with 2."));
}

} // namespace
