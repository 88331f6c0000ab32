#include "Platform/System/FileWatch.h"

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <utility>

#include "Platform/Runtime/ByteStream.h"

namespace {

constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVE | IN_ONLYDIR;

// IN_ATTRIB tells at once that the target of a symbolic link has lost its name, while IN_DELETE_SELF waits for the
// last descriptor on it.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF;

// Lets a writer finish, so that a file rewritten in place is rarely read while it is empty.
constexpr std::chrono::milliseconds kSettleTime(50);

// No event announces the return of a dangling link's target, and the kernel may have run out of watches.
constexpr std::chrono::milliseconds kRetryInterval(3000);

} // namespace

FileWatch::FileWatch(std::filesystem::path path)
    : m_path(std::move(path)), m_inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

FileWatch::Result FileWatch::Wait(const Waker& waker) {
    while (!refresh()) {
        const Waker::Result result = waitForEvent(waker);
        if (result == Waker::Result::Failed) {
            return Result::Failed;
        }
        if (result != Waker::Result::TimedOut && waker.Sleep(kSettleTime) == Waker::Result::Woken) {
            return Result::Woken;
        }
        readEvents();
    }
    return Result::Changed;
}

// Sleeps on through what happens to other files in the same directories.
Waker::Result FileWatch::waitForEvent(const Waker& waker) {
    const auto retryTime = std::chrono::steady_clock::now() + kRetryInterval;
    for (;;) {
        Waker::Timeout timeout;
        if (m_fileWatch < 0) {
            timeout = std::chrono::ceil<std::chrono::milliseconds>(retryTime - std::chrono::steady_clock::now());
        }
        if (const Waker::Result result = waker.Wait(m_inotify.Get(), POLLIN, timeout);
            result != Waker::Result::Ready || readEvents()) {
            return result;
        }
    }
}

// Whether the file has changed since the last call. A watch's id stands for one file, and is not used again.
bool FileWatch::refresh() {
    const int previousWatch = m_fileWatch;
    renewWatches();
    const std::optional<FileIdentity> previousFile =
        std::exchange(m_unwatchedFile, m_fileWatch < 0 ? FileIdentity::OfPath(m_path.c_str()) : std::nullopt);
    return std::exchange(m_written, false) || m_fileWatch != previousWatch || m_unwatchedFile != previousFile;
}

// From the top down, so that whatever is created meanwhile is either found or announced.
void FileWatch::renewWatches() {
    const std::vector<Watch> previous = std::exchange(m_watches, {});
    std::filesystem::path directory = m_path.is_absolute() ? m_path.root_path() : ".";
    for (const std::filesystem::path& entry : m_path.relative_path()) {
        m_watches.push_back({inotify_add_watch(m_inotify.Get(), directory.c_str(), kDirectoryEvents), entry});
        directory /= entry;
    }
    m_fileWatch = inotify_add_watch(m_inotify.Get(), m_path.c_str(), kFileEvents);
    m_watches.push_back({m_fileWatch, {}});

    for (const Watch& old : previous) {
        if (std::none_of(m_watches.begin(), m_watches.end(), [&](const Watch& watch) { return watch.id == old.id; })) {
            inotify_rm_watch(m_inotify.Get(), old.id);
        }
    }
}

// Whether any of the pending events concerns the path.
bool FileWatch::readEvents() {
    bool relevant = false;
    std::array<uint8_t, 4096> buffer{};
    for (ssize_t size = 0; (size = read(m_inotify.Get(), buffer.data(), buffer.size())) > 0;) {
        for (ByteReader in(ByteView(buffer).first(size)); in.Ok() && !in.Rest().empty();) {
            int id = 0;
            uint32_t mask = 0;
            uint32_t cookie = 0;
            uint32_t length = 0;
            const std::string_view padded = AsText(in.Read(id).Read(mask).Read(cookie).Read(length).Take(length));
            const std::string_view name = padded.substr(0, padded.find('\0'));
            const auto concerns = [&](const Watch& watch) {
                return watch.id == id && (name.empty() || name == watch.entry);
            };
            m_written = m_written || (mask & IN_Q_OVERFLOW) != 0 || (id == m_fileWatch && (mask & IN_MODIFY) != 0);
            relevant = relevant || m_written || std::any_of(m_watches.begin(), m_watches.end(), concerns);
        }
    }
    return relevant;
}
