#include <fcntl.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Platform/Runtime/DigestWorker.h"
#include "Platform/Runtime/Owned.h"
#include "Platform/Runtime/RefusedFiles.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kSomeone = 7001;
constexpr uid_t kSomeoneElse = 7002;

class DigestWorkerTest : public testing::Test {
protected:
    // A sparse file, so that reading it takes long but costs no room.
    static std::string sparseFile(const std::string& name, off_t size) {
        const std::string path = ScratchPath(name);
        WriteFile(path, "x");
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        return path;
    }

    std::shared_ptr<DigestWorker::Job> submit(const std::string& path, uid_t owner,
                                              DigestWorker::Admission& admission) {
        UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const std::optional<FileIdentity> identity = FileIdentity::OfDescriptor(file.Get());
        EXPECT_TRUE(identity) << path;
        return m_worker.Submit(std::move(file), *identity, owner, {}, admission);
    }

    std::shared_ptr<DigestWorker::Job> submit(const std::string& path, uid_t owner) {
        DigestWorker::Admission admission = DigestWorker::ADMITTED;
        auto job = submit(path, owner, admission);
        EXPECT_EQ(admission, DigestWorker::ADMITTED) << path;
        return job;
    }

    std::string waitFor(DigestWorker::Job& job, Clock::time_point until = Clock::time_point::max()) {
        Sha256Digest digest{};
        const LV_STATUSCODE status = m_worker.Wait(job, until, digest);
        return status == LV_SUCCESS    ? LVRuntime::Utils::EncodeToHex(AsText(digest))
               : status == LV_DEFERRED ? "deferred"
                                       : "failed";
    }

    const Owned<EVP_MD, EVP_MD_free> m_algorithm{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    DigestWorker m_worker{m_algorithm.get()};
};

TEST_F(DigestWorkerTest, ASmallFileIsDoneWhileAnotherOwnersLargeOneIsRead) {
    const std::string path = sparseFile("large", 256 << 20);
    const auto large = submit(path, kSomeone);
    WriteFile(ScratchPath("small"), "abc");
    const auto small = submit(ScratchPath("small"), kSomeoneElse);
    EXPECT_EQ(waitFor(*small), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(waitFor(*large, Clock::now()), "deferred");

    // Given up on once, it is waited for only by those who wait as long as it takes.
    EXPECT_EQ(waitFor(*large, Clock::now() + 60s), "deferred");
    EXPECT_EQ(waitFor(*large), Shell("sha256sum " + path).substr(0, 64));
}

TEST_F(DigestWorkerTest, EachOwnerHasABudgetAndAShareOfTheQueue) {
    // Each of these takes long enough to keep the ones after it queued.
    std::vector<std::shared_ptr<DigestWorker::Job>> queued;
    for (size_t file = 0; file < DigestWorker::kMaxFilesPerOwner; ++file) {
        queued.push_back(submit(sparseFile("file" + std::to_string(file), 128 << 20), kSomeone));
    }
    EXPECT_EQ(submit(ScratchPath("file" + std::to_string(queued.size() - 1)), kSomeone), queued.back())
        << "The same version of a queued file is that job";

    DigestWorker::Admission admission = DigestWorker::ADMITTED;
    const std::string more = sparseFile("more", 1);
    EXPECT_EQ(submit(more, kSomeone, admission), nullptr);
    EXPECT_EQ(admission, DigestWorker::FIRST_REFUSAL);
    EXPECT_EQ(submit(more, kSomeone, admission), nullptr);
    EXPECT_EQ(admission, DigestWorker::REFUSED);

    // The rest of the budget of a minute, and no more.
    submit(sparseFile("rest", ReadingBudget::kBytesPerMinute), kSomeoneElse);
    EXPECT_EQ(submit(more, kSomeoneElse, admission), nullptr);
    EXPECT_EQ(admission, DigestWorker::FIRST_REFUSAL);
    EXPECT_NE(submit(more, 0), nullptr);
}

TEST(ReadingBudget, ChargesEachFileAtLeastASliceAndStartsAfreshEachMinute) {
    constexpr uint64_t kLeast = ReadingBudget::kLeastPerFile;
    ReadingBudget budget;
    const Clock::time_point start = Clock::now();
    uint64_t files = 0;
    while (budget.Take(kSomeone, 1, start) == ReadingBudget::GRANTED) {
        ++files;
    }
    EXPECT_EQ(files, ReadingBudget::kBytesPerMinute / kLeast);
    EXPECT_EQ(budget.Take(kSomeone, 1, start + 59s), ReadingBudget::REFUSED) << "refused once already";
    EXPECT_EQ(budget.Take(kSomeoneElse, ReadingBudget::kBytesPerMinute, start + 59s), ReadingBudget::GRANTED);
    EXPECT_EQ(budget.Take(kSomeone, ReadingBudget::kBytesPerMinute + 1, start + 60s), ReadingBudget::FIRST_REFUSAL);
    EXPECT_EQ(budget.Take(kSomeone, ReadingBudget::kBytesPerMinute, start + 60s), ReadingBudget::GRANTED);
}

TEST(RefusedFiles, LogsEachFileOnceAndAFewFilesAMinute) {
    RefusedFiles refused;
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(refused.Refused(1, 1, start));
    EXPECT_FALSE(refused.Refused(1, 1, start + 2min)) << "whatever happens to it meanwhile";
    for (ino_t inode = 2; inode <= RefusedFiles::kLinesPerMinute + 1; ++inode) {
        EXPECT_TRUE(refused.Refused(1, inode, start + 2min));
    }
    EXPECT_EQ(refused.TakeUnloggedIfDue(start + 2min), 0U);
    EXPECT_FALSE(refused.Refused(1, 100, start + 2min));
    EXPECT_FALSE(refused.Refused(2, 100, start + 2min));
    EXPECT_EQ(refused.TakeUnloggedIfDue(start + 2min), 2U);
    EXPECT_TRUE(refused.Refused(2, 100, start + 3min));

    // The oldest are forgotten, so that the table stays small.
    for (ino_t inode = 1000; inode < 1000 + RefusedFiles::kRemembered; ++inode) {
        refused.Refused(3, inode, start + std::chrono::minutes(inode));
    }
    EXPECT_TRUE(refused.Refused(1, 1, start + 2000min));
}

} // namespace
