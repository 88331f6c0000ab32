#include "support/Dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <sstream>
#include <stdexcept>

#include "support/Traffic.h"

namespace {

void append(Bytes& bytes, std::initializer_list<size_t> words) {
    for (const size_t word : words) {
        bytes.insert(bytes.end(), {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)});
    }
}

void appendName(Bytes& bytes, const std::string& name) {
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        bytes.push_back(static_cast<uint8_t>(label.size()));
        bytes.insert(bytes.end(), label.begin(), label.end());
    }
    bytes.push_back(0);
}

// `bytes` is a request that ends with its question.
Bytes respond(Bytes bytes, const std::vector<DnsRecord>& records) {
    ns_put16(0x8180, &bytes[2]);
    ns_put16(records.size(), &bytes[6]);
    for (const DnsRecord& record : records) {
        Bytes data(NS_IN6ADDRSZ);
        size_t type = ns_t_aaaa;
        if (inet_pton(AF_INET, record.value.c_str(), data.data()) == 1) {
            type = ns_t_a;
            data.resize(NS_INADDRSZ);
        } else if (inet_pton(AF_INET6, record.value.c_str(), data.data()) != 1) {
            type = ns_t_cname;
            data.clear();
            appendName(data, record.value);
        }
        appendName(bytes, record.name);
        append(bytes, {type, ns_c_in, 0, 60, data.size()});
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return bytes;
}

void pass(int type, const UniqueFd& from, const UniqueFd& to, const Bytes& message) {
    Bytes framed;
    if (type == SOCK_STREAM) {
        append(framed, {message.size()});
    }
    framed.insert(framed.end(), message.begin(), message.end());
    if (write(from.Get(), framed.data(), framed.size()) < 0 || read(to.Get(), framed.data(), framed.size()) < 0) {
        throw std::runtime_error("Cannot pass a DNS message");
    }
}

} // namespace

Bytes DnsRequest(uint16_t id, const std::string& name) {
    Bytes bytes;
    append(bytes, {id, 0x0100, 1, 0, 0, 0});
    appendName(bytes, name);
    append(bytes, {ns_t_a, ns_c_in});
    return bytes;
}

Bytes DnsResponse(uint16_t id, const std::string& name, const std::vector<DnsRecord>& records) {
    return respond(DnsRequest(id, name), records);
}

void AnswerWaitingRequests(const UniqueFd& server, const std::vector<DnsRecord>& records) {
    uint8_t request[NS_PACKETSZ];
    sockaddr_storage client{};
    socklen_t length = sizeof client;
    auto* address = reinterpret_cast<sockaddr*>(&client);
    for (ssize_t size; (size = recvfrom(server.Get(), request, sizeof request, MSG_DONTWAIT, address, &length)) > 0;) {
        const Bytes response = respond({request, request + size}, records);
        sendto(server.Get(), response.data(), response.size(), 0, address, length);
    }
}

void DnsExchange(int type, const std::string& address, const Bytes& request, const Bytes& response) {
    const auto [client, server] = ConnectedPair(type, address, NS_DEFAULTPORT);
    pass(type, client, server, request);
    pass(type, server, client, response);
}
