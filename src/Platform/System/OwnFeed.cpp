#include "Platform/System/OwnFeed.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace {

// Room for what the collector lets wait unread, and a batch more (it asks how much waits before each batch), so that a
// send finds the buffer full only when the listener has stopped reading.
constexpr int kSendBufferBytes = 1 << 20;

int checked(int result, const char* action) {
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), action);
    }
    return result;
}

// Beyond the system's limit where the process has the right to, and up to that limit otherwise.
void enlargeSendBuffer(int socket) {
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBufferBytes, sizeof kSendBufferBytes) != 0) {
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    }
}

// The first end sends, the second receives.
std::pair<UniqueFd, UniqueFd> openPair() {
    int ends[2];
    checked(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), "socketpair");
    std::pair<UniqueFd, UniqueFd> pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
    enlargeSendBuffer(ends[0]);
    return pair;
}

UniqueFd duplicate(const UniqueFd& end) {
    return UniqueFd(checked(fcntl(end.Get(), F_DUPFD_CLOEXEC, 0), "dup"));
}

} // namespace

OwnFeed::Ends OwnFeed::Ends::Duplicate() const {
    return {duplicate(notices), duplicate(reports)};
}

OwnFeed::Channels OwnFeed::Open() {
    auto [noticesSent, noticesReceived] = openPair();
    auto [reportsSent, reportsReceived] = openPair();
    return {{std::move(noticesSent), std::move(reportsSent)}, {std::move(noticesReceived), std::move(reportsReceived)}};
}

uint32_t OwnFeed::UnreadByPeer(int sendingEnd) {
    int unread = 0;
    return ioctl(sendingEnd, SIOCOUTQ, &unread) == 0 && unread > 0 ? static_cast<uint32_t>(unread) : 0;
}
