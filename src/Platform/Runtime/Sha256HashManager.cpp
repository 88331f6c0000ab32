#include "Platform/Runtime/Sha256HashManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <climits>

#include <openssl/evp.h>

#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"
#include "Platform/System/ProcessTable.h"
#include "Platform/System/UniqueFd.h"

namespace {

// "/proc/PID/exe", without an allocation.
std::array<char, 24> executableLink(uint32_t pid) {
    std::array<char, 24> link{"/proc/"};
    char* end = std::to_chars(&link[6], &link[16], pid).ptr;
    std::string_view("/exe").copy(end, 4);
    return link;
}

bool leadsTo(const char* link, std::string_view path) {
    std::array<char, PATH_MAX> buffer;
    const std::string_view target(buffer.data(), std::max<ssize_t>(readlink(link, buffer.data(), buffer.size()), 0));
    return target.starts_with(path) && (target.size() == path.size() || target.substr(path.size()) == " (deleted)");
}

// The user whose process it is, or nobody in particular without a pid; nothing once the process has ended. The kernel
// tells it without asking any file system.
std::optional<uid_t> ownerOf(uint32_t pid) {
    if (pid == 0) {
        return static_cast<uid_t>(-1);
    }
    const std::optional<ProcessTable::Entry> entry = ProcessTable::FindEntry(pid);
    return entry ? std::optional(entry->effectiveUser) : std::nullopt;
}

// Time stamps advance in ticks, so a file that was changed within this tick can change again and look the same.
bool mayChangeUnseen(const FileIdentity& file) {
    constexpr std::chrono::milliseconds kLongestTick(20);
    const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(file.changed);
    return std::chrono::abs(age) < kLongestTick;
}

using Clock = std::chrono::steady_clock;

// What the calling thread may still wait, for the programs of root and the system's users, and for those of the other
// users: the same time for each, so that the programs of users who keep their files from answering cannot use up the
// wait of root's.
struct Waits {
    std::optional<Clock::duration> allowed; // Nothing for as long as it takes.
    std::array<Clock::duration, 2> spent{};

    static size_t classOf(uid_t owner) { return owner < ReaderThreads::kFirstUser ? 0 : 1; }

    Clock::time_point Until(uid_t owner, Clock::time_point now) const {
        return allowed ? now + std::max(*allowed - spent[classOf(owner)], Clock::duration::zero())
                       : Clock::time_point::max();
    }
};

thread_local Waits t_waits;

} // namespace

CSha256HashManagerImpl::CSha256HashManagerImpl()
    : m_algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free), m_worker(m_algorithm.get()) {}

CSha256HashManagerImpl& CSha256HashManagerImpl::AcquireInstance() {
    static CSha256HashManagerImpl instance;
    return instance;
}

void CSha256HashManagerImpl::WaitAtMostUntil(std::chrono::steady_clock::time_point until) {
    const auto now = Clock::now();
    t_waits = Waits{};
    if (until != Clock::time_point::max()) {
        t_waits.allowed = std::max(until - now, Clock::duration::zero());
    }
}

// The files of an ended process would wait among those of nobody in particular, where one user's file that never
// answers could hold up those of others; and its path may by now lead to another file.
LV_STATUSCODE CSha256HashManagerImpl::GetHashSHA256(const std::string& path, Sha256Digest& digest, uint32_t pid) {
    const std::optional<uid_t> owner = ownerOf(pid);
    return owner ? this->digest(path, pid, *owner, digest) : LV_FAILURE;
}

std::string CSha256HashManagerImpl::GetHashSHA256(ByteView bytes) const {
    Sha256Digest digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, m_algorithm.get(), nullptr) != 1) {
        return {};
    }
    return LVRuntime::Utils::EncodeToHex(AsText(digest));
}

LV_STATUSCODE CSha256HashManagerImpl::GetHashSHA256List(const std::vector<std::string>& paths,
                                                        std::vector<std::string>& hashes, uint32_t pid) {
    LV_STATUSCODE status = LV_SUCCESS;
    hashes.clear();
    const std::optional<uid_t> owner = ownerOf(pid);
    for (const std::string& path : paths) {
        Sha256Digest digest{};
        if (!owner || this->digest(path, 0, *owner, digest) != LV_SUCCESS) {
            digest = {};
            status = LV_PARTIAL_SUCCESS;
        }
        hashes.emplace_back(AsText(digest));
    }
    return status;
}

// The worker's threads find the file as well as read it: a stat or an open can wait as long as a read.
LV_STATUSCODE CSha256HashManagerImpl::digest(const std::string& path, uint32_t pid, uid_t owner, Sha256Digest& digest) {
    const std::string request = pid != 0 ? executableLink(pid).data() + std::string(" as ") + path : path;
    DigestWorker::Admission admission = DigestWorker::ADMITTED;
    const auto job = m_worker.Submit(
        request, owner,
        [this, pid, path] {
            Found found = pid != 0 ? findExecutable(pid, path) : Found{};
            return found.outcome == LV_FAILURE ? findFile(path.c_str(), {}) : std::move(found);
        },
        admission);
    if (admission == DigestWorker::FIRST_REFUSAL) {
        DigestWorker::LogRefusal(owner);
    }
    if (!job) {
        return LV_FAILURE;
    }
    const auto began = Clock::now();
    const LV_STATUSCODE status = m_worker.Wait(*job, t_waits.Until(owner, began), digest);
    t_waits.spent[Waits::classOf(owner)] += Clock::now() - began;
    return status;
}

CSha256HashManagerImpl::Found CSha256HashManagerImpl::findExecutable(uint32_t pid, const std::string& path) {
    const auto link = executableLink(pid);
    const std::optional<FileIdentity> file = DigestWorker::Blocking([&] { return FileIdentity::OfPath(link.data()); });
    if (!file) {
        return {};
    }
    if (const std::optional<Sha256Digest> known = recall(*file, path)) {
        return Found::Of(LV_SUCCESS, *known);
    }
    // The pid may belong to another program by now.
    if (!path.empty() && !leadsTo(link.data(), path)) {
        return {};
    }
    return findFile(link.data(), path);
}

CSha256HashManagerImpl::Found CSha256HashManagerImpl::findFile(const char* path, const std::string& runAs) {
    const std::optional<FileIdentity> file = DigestWorker::Blocking([&] { return FileIdentity::OfPath(path); });
    if (!file || isTooLarge(*file, path, runAs)) {
        return {};
    }
    if (const std::optional<Sha256Digest> known = recall(*file, {})) {
        remember(*file, *known, runAs);
        return Found::Of(LV_SUCCESS, *known);
    }
    // The name may lead to something else by now, even to a FIFO.
    Found found = Found::Of(LV_DEFERRED);
    found.file =
        DigestWorker::Blocking([&] { return UniqueFd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)); });
    const int opened = found.file.Get();
    const std::optional<FileIdentity> read = DigestWorker::Blocking([&] { return FileIdentity::OfDescriptor(opened); });
    if (!read || isTooLarge(*read, path, runAs)) {
        DigestWorker::Close(found.file);
        return {};
    }
    found.identity = *read;
    if (!mayChangeUnseen(*read)) {
        found.done = [this, file = *read, runAs](const Sha256Digest& digested) { remember(file, digested, runAs); };
    }
    return found;
}

// One stat says so, before anything is read.
bool CSha256HashManagerImpl::isTooLarge(const FileIdentity& file, const char* path, const std::string& runAs) {
    if (file.size <= kMaxHashedSize) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(m_mutex);
    if (m_refused.Refused(file.device, file.inode, now)) {
        LOG_WARNING("%s is not hashed: its %lld bytes are more than the %lld that a hashed file may have",
                    runAs.empty() ? path : runAs.c_str(), static_cast<long long>(file.size),
                    static_cast<long long>(kMaxHashedSize));
    }
    if (const uint64_t unlogged = m_refused.TakeUnloggedIfDue(now); unlogged > 0) {
        LOG_WARNING("%" PRIu64 " more file(s) were not hashed, since they were too large", unlogged);
    }
    return true;
}

// With `runAs`, only a file that is known to have been run under that path counts.
std::optional<Sha256Digest> CSha256HashManagerImpl::recall(const FileIdentity& file, const std::string& runAs) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_cache.find(file);
    if (found == m_cache.end() || (!runAs.empty() && found->second.runAs != runAs)) {
        return std::nullopt;
    }
    found->second.lastUse = ++m_uses;
    return found->second.digest;
}

void CSha256HashManagerImpl::remember(const FileIdentity& file, const Sha256Digest& digest, const std::string& runAs) {
    const std::lock_guard lock(m_mutex);
    Entry& entry = m_cache[file];
    entry.digest = digest;
    entry.lastUse = ++m_uses;
    if (!runAs.empty()) {
        entry.runAs = runAs;
    }
    if (m_cache.size() > kMaxCachedFiles) {
        const auto usedEarlier = [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; };
        m_cache.erase(std::min_element(m_cache.begin(), m_cache.end(), usedEarlier));
    }
}
