#include <sys/inotify.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Runtime/Sha256HashManager.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Log.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

const std::string kHashOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string hashOf(const std::string& path, uint32_t pid = 0) {
    Sha256Digest digest{};
    const LV_STATUSCODE status = CSha256HashManagerImpl::AcquireInstance().GetHashSHA256(path, digest, pid);
    return status == LV_SUCCESS ? LVRuntime::Utils::EncodeToHex(AsText(digest)) : "failed";
}

std::string sha256sum(const std::string& path) {
    return Shell("sha256sum " + path).substr(0, 64);
}

bool opensTheFile(const std::string& path, uint32_t pid = 0) {
    const UniqueFd events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_GE(inotify_add_watch(events.Get(), path.c_str(), IN_OPEN), 0);
    EXPECT_NE(hashOf(path, pid), "failed");
    inotify_event event{};
    return read(events.Get(), &event, sizeof event) > 0;
}

TEST(Sha256HashManager, HashesBytesAndRegularFilesOnly) {
    CSha256HashManagerImpl& manager = CSha256HashManagerImpl::AcquireInstance();
    EXPECT_EQ(manager.GetHashSHA256(AsBytes("abc")), kHashOfAbc);
    for (const size_t size : {0, 65536, 200'001}) {
        WriteFile(ScratchPath("file"), std::string(size, 'x'));
        EXPECT_EQ(hashOf(ScratchPath("file")), sha256sum(ScratchPath("file"))) << size;
    }

    WriteFile(ScratchPath("abc"), "abc");
    ASSERT_EQ(mkfifo(ScratchPath("fifo").c_str(), 0600), 0);
    std::vector<std::string> hashes{"stale"};
    EXPECT_EQ(
        manager.GetHashSHA256List({ScratchPath("fifo"), "/dev/zero", ScratchPath("abc"), "/etc", "/none"}, hashes),
        LV_PARTIAL_SUCCESS);
    const std::string zeros(32, '\0');
    EXPECT_EQ(hashes, (std::vector{zeros, zeros, LVRuntime::Utils::EncodeHexToByte(kHashOfAbc), zeros, zeros}));
}

TEST(Sha256HashManager, SeesAChangeThatKeepsSizeAndModificationTime) {
    const std::string path = ScratchPath("file");
    WriteFile(path, "abd");
    ASSERT_TRUE(WaitUntil([&] { return !opensTheFile(path); }));
    const auto modified = fs::last_write_time(path);
    WriteFile(path, "abc");
    fs::last_write_time(path, modified);
    EXPECT_EQ(hashOf(path), kHashOfAbc);
}

TEST(Sha256HashManager, ForgetsTheFileAskedForLongestAgo) {
    std::vector<std::string> paths;
    while (paths.size() <= CSha256HashManagerImpl::kMaxCachedFiles) {
        WriteFile(paths.emplace_back(ScratchPath(std::to_string(paths.size()))), "abc");
    }
    // Once the newest file is old enough to be remembered, all are.
    ASSERT_TRUE(WaitUntil([&] { return !opensTheFile(paths.back()); }));
    for (size_t i = 0; i + 1 < paths.size(); ++i) {
        hashOf(paths.back());
        hashOf(paths[i]);
    }
    EXPECT_FALSE(opensTheFile(paths.back()));
    EXPECT_FALSE(opensTheFile(paths[1]));
    EXPECT_TRUE(opensTheFile(paths[0]));
}

TEST(Sha256HashManager, ReadsNoFileLargerThanTheLimitAndLogsEachOnce) {
    const std::string path = ScratchPath("file");
    WriteFile(path, "x");
    ASSERT_EQ(truncate(path.c_str(), CSha256HashManagerImpl::kMaxHashedSize), 0);
    EXPECT_EQ(hashOf(path), sha256sum(path)) << "at the limit";

    const LogCapture log;
    const UniqueFd events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(events.Get(), path.c_str(), IN_OPEN), 0);
    for (const off_t size : {CSha256HashManagerImpl::kMaxHashedSize + 1, off_t{32} << 30}) {
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        EXPECT_EQ(hashOf(path), "failed");
    }
    inotify_event event{};
    EXPECT_LT(read(events.Get(), &event, sizeof event), 0);
    EXPECT_EQ(log.Count(path + " is not hashed"), 1U);
}

TEST(Sha256HashManager, AThreadThatMayNotWaitIsToldToAskAgain) {
    const std::string path = ScratchPath("file");
    WriteFile(path, "x");
    ASSERT_EQ(truncate(path.c_str(), 64 << 20), 0);
    CSha256HashManagerImpl& manager = CSha256HashManagerImpl::AcquireInstance();
    Sha256Digest digest{};
    CSha256HashManagerImpl::WaitAtMostUntil(std::chrono::steady_clock::now());
    EXPECT_EQ(manager.GetHashSHA256(path, digest), LV_DEFERRED);
    CSha256HashManagerImpl::WaitAtMostUntil(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(hashOf(path), sha256sum(path));
}

TEST(Sha256HashManager, HashesWhatAProcessReallyRuns) {
    const std::string path = ScratchPath("program");
    const std::string original = sha256sum("/bin/cat");
    fs::copy_file("/bin/cat", path);
    ChildProcess process({path});
    ASSERT_TRUE(WaitUntil([&] { return !opensTheFile(path, process.Pid()); }));

    ReplaceFile(path, "abc");
    EXPECT_EQ(hashOf(path, process.Pid()), original);
    EXPECT_EQ(hashOf("", process.Pid()), original);

    // The pid of a process that runs another path says nothing about the file. The files of one that has ended are
    // nobody's whose turn they could wait for.
    WriteFile(ScratchPath("prog"), "abc");
    EXPECT_EQ(hashOf(ScratchPath("prog"), process.Pid()), kHashOfAbc);
    process.Signal(SIGKILL);
    process.Wait();
    EXPECT_EQ(hashOf(path, process.Pid()), "failed");
    EXPECT_EQ(hashOf("", process.Pid()), "failed");
    std::vector<std::string> hashes;
    EXPECT_EQ(CSha256HashManagerImpl::AcquireInstance().GetHashSHA256List({path}, hashes, process.Pid()),
              LV_PARTIAL_SUCCESS);
    EXPECT_EQ(hashes, std::vector<std::string>{std::string(32, '\0')});
}

TEST(Sha256HashManager, FollowsAProcessIntoItsMountNamespace) {
    const std::string path = ScratchPath("program");
    WriteFile(path, "abc");
    const ChildProcess process({"unshare", "--mount", "sh", "-c", "mount --bind /bin/cat $0 && exec $0", path});
    const std::string expected = sha256sum("/bin/cat");
    EXPECT_TRUE(WaitUntil([&] { return hashOf(path, process.Pid()) == expected; }));
    EXPECT_EQ(hashOf(path), kHashOfAbc);
}

} // namespace
