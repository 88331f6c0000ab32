#include "Platform/Runtime/Sha256HashManager.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>

#include <openssl/evp.h>

#include "Platform/Runtime/Owned.h"
#include "Platform/Runtime/Utils.h"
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

// Time stamps advance in ticks, so a file that was changed within this tick can change again and look the same.
bool mayChangeUnseen(const FileIdentity& file) {
    constexpr std::chrono::milliseconds kLongestTick(20);
    const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(file.changed);
    return std::chrono::abs(age) < kLongestTick;
}

} // namespace

CSha256HashManagerImpl::CSha256HashManagerImpl() : m_algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free) {}

CSha256HashManagerImpl& CSha256HashManagerImpl::AcquireInstance() {
    static CSha256HashManagerImpl instance;
    return instance;
}

LV_STATUSCODE CSha256HashManagerImpl::GetHashSHA256(const std::string& path, Sha256Digest& digest, uint32_t pid) {
    std::optional<Sha256Digest> found = pid != 0 ? digestOfExecutable(pid, path) : std::nullopt;
    if (!found) {
        found = digestOfFile(path.c_str(), {});
    }
    if (!found) {
        return LV_FAILURE;
    }
    digest = *found;
    return LV_SUCCESS;
}

std::string CSha256HashManagerImpl::GetHashSHA256(ByteView bytes) const {
    Sha256Digest digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, m_algorithm.get(), nullptr) != 1) {
        return {};
    }
    return LVRuntime::Utils::EncodeToHex(AsText(digest));
}

LV_STATUSCODE CSha256HashManagerImpl::GetHashSHA256List(const std::vector<std::string>& paths,
                                                        std::vector<std::string>& hashes) {
    LV_STATUSCODE status = LV_SUCCESS;
    hashes.clear();
    for (const std::string& path : paths) {
        Sha256Digest digest{};
        if (GetHashSHA256(path, digest) != LV_SUCCESS) {
            status = LV_PARTIAL_SUCCESS;
        }
        hashes.emplace_back(AsText(digest));
    }
    return status;
}

std::optional<Sha256Digest> CSha256HashManagerImpl::digestOfExecutable(uint32_t pid, const std::string& path) {
    const auto link = executableLink(pid);
    const std::optional<FileIdentity> file = FileIdentity::OfPath(link.data());
    if (!file) {
        return std::nullopt;
    }
    if (const std::optional<Sha256Digest> known = recall(*file, path)) {
        return known;
    }
    // The pid may belong to another program by now.
    if (!path.empty() && !leadsTo(link.data(), path)) {
        return std::nullopt;
    }
    return digestOfFile(link.data(), path);
}

std::optional<Sha256Digest> CSha256HashManagerImpl::digestOfFile(const char* path, const std::string& runAs) {
    std::optional<FileIdentity> file = FileIdentity::OfPath(path);
    if (!file) {
        return std::nullopt;
    }
    std::optional<Sha256Digest> digest = recall(*file, {});
    if (!digest) {
        // The name may lead to something else by now, even to a FIFO.
        const UniqueFd opened(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        file = FileIdentity::OfDescriptor(opened.Get());
        if (!file) {
            return std::nullopt;
        }
        const bool stable = !mayChangeUnseen(*file);
        digest = hashContents(opened.Get(), file->size);
        if (!digest || !stable) {
            return digest;
        }
    }
    remember(*file, *digest, runAs);
    return digest;
}

// Stops at `size`, so that a file that keeps growing cannot hold the caller.
std::optional<Sha256Digest> CSha256HashManagerImpl::hashContents(int fd, off_t size) const {
    constexpr off_t kChunkSize = 64 * 1024;
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), m_algorithm.get(), nullptr) == 1;
    Bytes chunk(std::min(size, kChunkSize));
    while (ok && size > 0) {
        const ssize_t count = TEMP_FAILURE_RETRY(read(fd, chunk.data(), std::min(size, kChunkSize)));
        ok = count > 0 && EVP_DigestUpdate(context.get(), chunk.data(), count) == 1;
        size -= count;
    }
    Sha256Digest digest{};
    return ok && EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) == 1 ? std::optional(digest) : std::nullopt;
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
