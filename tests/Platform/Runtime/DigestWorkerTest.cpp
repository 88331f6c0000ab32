#include <fcntl.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Platform/Runtime/DigestWorker.h"
#include "Platform/Runtime/Owned.h"
#include "Platform/Runtime/RefusedFiles.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Log.h"
#include "support/Process.h"
#include "support/Wait.h"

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

    // What the hash manager finds for a file that it must read.
    static DigestWorker::Find reading(const std::string& path) {
        return [path] {
            DigestWorker::Found found = DigestWorker::Found::Of(LV_DEFERRED);
            found.file.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            found.identity = FileIdentity::OfDescriptor(found.file.Get()).value_or(FileIdentity{});
            return found;
        };
    }

    static std::string waitFor(DigestWorker& worker, DigestWorker::Job& job, Clock::time_point until) {
        Sha256Digest digest{};
        const LV_STATUSCODE status = worker.Wait(job, until, digest);
        return status == LV_SUCCESS    ? LVRuntime::Utils::EncodeToHex(AsText(digest))
               : status == LV_DEFERRED ? "deferred"
                                       : "failed";
    }

    std::shared_ptr<DigestWorker::Job> submit(const std::string& path, uid_t owner,
                                              DigestWorker::Admission& admission) {
        return m_worker.Submit(path, owner, reading(path), admission);
    }

    std::shared_ptr<DigestWorker::Job> submit(const std::string& path, uid_t owner) {
        DigestWorker::Admission admission = DigestWorker::ADMITTED;
        auto job = submit(path, owner, admission);
        EXPECT_EQ(admission, DigestWorker::ADMITTED) << path;
        return job;
    }

    std::string waitFor(DigestWorker::Job& job, Clock::time_point until = Clock::time_point::max()) {
        return waitFor(m_worker, job, until);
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
        << "The same request as a queued one is that job";

    DigestWorker::Admission admission = DigestWorker::ADMITTED;
    const std::string more = sparseFile("more", 1);
    EXPECT_EQ(submit(more, kSomeone, admission), nullptr);
    EXPECT_EQ(admission, DigestWorker::FIRST_REFUSAL);
    EXPECT_EQ(submit(more, kSomeone, admission), nullptr);
    EXPECT_EQ(admission, DigestWorker::REFUSED);

    // The rest of the budget of a minute, and no more: a file beyond it is found, but not read.
    submit(sparseFile("rest", ReadingBudget::kBytesPerMinute), kSomeoneElse);
    EXPECT_EQ(waitFor(*submit(more, kSomeoneElse)), "failed");
    EXPECT_EQ(waitFor(*submit(more, 0)), Shell("sha256sum " + more).substr(0, 64));
}

// A file system that never answers keeps a thread, and with it the files of the user who asked, but nobody else's:
// another thread takes their turns, up to the bound of the users' threads, and the log names each stuck file once.
// The worker stops while its threads are stuck, and they end quietly once their calls return.
TEST_F(DigestWorkerTest, AFileThatNeverAnswersHoldsUpOnlyItsOwnersFiles) {
    WriteFile(ScratchPath("small"), "abc");
    const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::vector<std::pair<UniqueFd, UniqueFd>> answers;
    LogCapture log;
    auto worker = std::make_unique<DigestWorker>(m_algorithm.get());
    const auto stuck = [&](uid_t owner) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        answers.emplace_back(UniqueFd(ends[0]), UniqueFd(ends[1]));
        const int answer = ends[0];
        DigestWorker::Admission admission = DigestWorker::ADMITTED;
        return worker->Submit(
            "stuck" + std::to_string(answers.size()), owner,
            [answer] {
                char byte = 0;
                DigestWorker::Blocking([&] { return read(answer, &byte, 1); });
                return DigestWorker::Found::Of(LV_FAILURE);
            },
            admission);
    };
    const auto small = [&](uid_t owner) {
        DigestWorker::Admission admission = DigestWorker::ADMITTED;
        return worker->Submit("small" + std::to_string(owner), owner, reading(ScratchPath("small")), admission);
    };
    const auto wait = [&](DigestWorker::Job& job, Clock::time_point until) { return waitFor(*worker, job, until); };

    std::vector<std::shared_ptr<DigestWorker::Job>> held;
    for (uid_t user = kSomeone; user < kSomeone + ReaderThreads::kMaxThreadsOfUsers; ++user) {
        held.push_back(stuck(user));
    }
    EXPECT_EQ(wait(*small(0), Clock::now() + 10s), hash) << "root's files have threads of their own";
    EXPECT_EQ(wait(*small(kSomeone), Clock::now() + 100ms), "deferred") << "behind the user's stuck file";
    const auto another = small(kSomeone + 100);
    EXPECT_EQ(wait(*another, Clock::now() + 100ms), "deferred") << "the users' threads are all stuck";

    ASSERT_TRUE(WaitUntil([&] {
        return wait(*held[0], Clock::now()) == "deferred" &&
               log.Count("has not answered for 1 s") == ReaderThreads::kMaxThreadsOfUsers;
    }));
    EXPECT_TRUE(log.Has("stuck1 has not answered for 1 s: other files of user 7001 wait for it"));

    // Once one returns, its thread takes the other user's turn.
    ASSERT_EQ(write(answers[1].second.Get(), "x", 1), 1);
    EXPECT_EQ(wait(*held[1], Clock::time_point::max()), "failed");
    EXPECT_EQ(wait(*another, Clock::time_point::max()), hash);

    const auto before = Clock::now();
    worker.reset();
    EXPECT_LT(Clock::now() - before, 1s);
    for (auto& [answer, asked] : answers) {
        ASSERT_EQ(write(asked.Get(), "x", 1), 1);
        (void)answer.Release(); // For the thread, which reads it when it likes, and then ends.
    }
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

    // A refusal for another reason, as a full queue, starts a minute as much as a file taken does.
    ReadingBudget fresh;
    EXPECT_EQ(fresh.Refuse(kSomeone, start), ReadingBudget::FIRST_REFUSAL);
    EXPECT_EQ(fresh.Take(kSomeoneElse, 1, start + 1s), ReadingBudget::GRANTED);
    EXPECT_EQ(fresh.Refuse(kSomeone, start + 59s), ReadingBudget::REFUSED);
    EXPECT_EQ(fresh.Refuse(kSomeone, start + 60s), ReadingBudget::FIRST_REFUSAL);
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
