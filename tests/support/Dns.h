#pragma once

#include <string>
#include <vector>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/System/UniqueFd.h"

// An address record if `value` is an address, else an alias.
struct DnsRecord {
    std::string name;
    std::string value;
};

Bytes DnsRequest(uint16_t id, const std::string& name);
Bytes DnsResponse(uint16_t id, const std::string& name, const std::vector<DnsRecord>& records);

// Plays a server that has the same records for every question.
void AnswerWaitingRequests(const UniqueFd& server, const std::vector<DnsRecord>& records);

// Sends the request to a new server on port 53 of `address`, which replies with the response. Throws when it fails.
void DnsExchange(int type, const std::string& address, const Bytes& request, const Bytes& response);
