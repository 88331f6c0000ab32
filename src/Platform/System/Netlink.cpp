#include "Platform/System/Netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "Platform/System/UniqueFd.h"

namespace Netlink {
namespace {

constexpr size_t kLargestDatagram = 32768;
constexpr int kAttempts = 5;

struct Answer {
    std::vector<Bytes> bodies;
    bool complete = false;
    bool consistent = true;
    int error = 0;
};

// The body of a message or an attribute whose header has been taken; the reader moves on to the next.
ByteView takeBody(ByteReader& in, size_t length, size_t headerSize) {
    const ByteView body = in.Take(length - headerSize);
    in.Take(std::min(NLMSG_ALIGN(length) - length, in.Rest().size()));
    return body;
}

bool sendRequest(int socket, uint16_t type, ByteView header) {
    Bytes request(NLMSG_LENGTH(header.size()));
    const nlmsghdr message{static_cast<uint32_t>(request.size()), type, NLM_F_REQUEST | NLM_F_DUMP, 0, 0};
    ByteWriter(request).WriteBytes(BytesOf(message)).WriteBytes(header);
    return TEMP_FAILURE_RETRY(send(socket, request.data(), request.size(), 0)) >= 0;
}

void addMessages(ByteView datagram, Answer& answer) {
    for (ByteReader in(datagram); in.Ok() && !in.Rest().empty();) {
        const auto header = As<nlmsghdr>(in.Take(sizeof(nlmsghdr)));
        const ByteView body = takeBody(in, header.nlmsg_len, sizeof header);
        answer.consistent = answer.consistent && (header.nlmsg_flags & NLM_F_DUMP_INTR) == 0;
        if (!in.Ok()) {
            answer.error = EMSGSIZE;
        } else if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            answer.complete = true;
            answer.error = -As<int>(body);
        } else {
            answer.bodies.emplace_back(body.begin(), body.end());
        }
    }
}

Answer ask(int protocol, uint16_t type, ByteView header) {
    Answer answer;
    const UniqueFd channel(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!channel || !sendRequest(channel.Get(), type, header)) {
        answer.error = errno;
    }
    Bytes buffer(kLargestDatagram);
    while (!answer.complete && answer.error == 0) {
        const ssize_t size = TEMP_FAILURE_RETRY(recv(channel.Get(), buffer.data(), buffer.size(), 0));
        if (size < 0) {
            answer.error = errno;
        } else {
            addMessages(ByteView(buffer).first(size), answer);
        }
    }
    return answer;
}

} // namespace

Attributes::Attributes(ByteView bytes, size_t headerSize) {
    ByteReader in(bytes);
    for (in.Take(headerSize); in.Ok() && !in.Rest().empty();) {
        const auto header = As<nlattr>(in.Take(sizeof(nlattr)));
        m_values.emplace(header.nla_type & NLA_TYPE_MASK, takeBody(in, header.nla_len, sizeof header));
    }
}

ByteView Attributes::Get(uint16_t type) const {
    const auto found = m_values.find(type);
    return found == m_values.end() ? ByteView() : found->second;
}

std::string_view Attributes::Text(uint16_t type) const {
    const std::string_view text = AsText(Get(type));
    return text.substr(0, text.find('\0'));
}

std::optional<std::vector<Bytes>> Dump(int protocol, uint16_t type, ByteView header) {
    // A table that changes while it is listed may lose entries from the answer.
    Answer answer = ask(protocol, type, header);
    for (int attempt = 1; !answer.consistent && attempt < kAttempts; ++attempt) {
        answer = ask(protocol, type, header);
    }
    if (answer.error != 0) {
        errno = answer.error;
        return std::nullopt;
    }
    return std::move(answer.bodies);
}

} // namespace Netlink
