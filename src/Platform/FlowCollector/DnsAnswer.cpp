#include "Platform/FlowCollector/DnsAnswer.h"

#include <arpa/nameser.h>
#include <resolv.h>
#include <strings.h>

namespace {

// Empty if the name is malformed, or too long once its odd characters are escaped.
std::string expandName(ByteView message, const uint8_t* at) {
    std::array<char, NS_MAXCDNAME + 1> text{};
    if (dn_expand(message.data(), message.data() + message.size(), at, text.data(), text.size()) < 0) {
        return {};
    }
    std::string name = text.data();
    for (char& letter : name) {
        letter = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
    }
    return name;
}

std::optional<ResolvedAddress> addressOf(const ns_rr& record) {
    ResolvedAddress address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if ((record.type == ns_t_a && record.rdlength == NS_INADDRSZ) ||
        (record.type == ns_t_aaaa && record.rdlength == NS_IN6ADDRSZ)) {
        std::copy_n(record.rdata, record.rdlength, address.end() - record.rdlength);
        return address;
    }
    return std::nullopt;
}

} // namespace

// A truncated answer is no answer: the resolver drops it and asks again over TCP, so its addresses are not the ones
// that the program connects to. It still uses up the query, as the kernel's programs see to: the resolver waits for
// no other answer over UDP once it has one, so a later one, which anyone on the path can send, is not the answer that
// it acted on. The answer over TCP names the host if it comes in one segment.
std::optional<DnsAnswer> ParseDnsAnswer(ByteView message) {
    DnsAnswer answer{DnsQuestionName(message), {}};
    ns_msg parsed{};
    if (answer.name.empty() || ns_initparse(message.data(), static_cast<int>(message.size()), &parsed) != 0 ||
        ns_msg_getflag(parsed, ns_f_qr) == 0 || ns_msg_getflag(parsed, ns_f_opcode) != ns_o_query ||
        ns_msg_getflag(parsed, ns_f_tc) != 0 || ns_msg_getflag(parsed, ns_f_rcode) != ns_r_noerror ||
        ns_msg_count(parsed, ns_s_qd) != 1) {
        return std::nullopt;
    }
    std::string alias = answer.name;
    for (int index = 0; index < ns_msg_count(parsed, ns_s_an); ++index) {
        ns_rr record{};
        if (ns_parserr(&parsed, ns_s_an, index, &record) != 0) {
            return std::nullopt;
        }
        if (record.rr_class != ns_c_in || strcasecmp(record.name, alias.c_str()) != 0) {
            continue;
        }
        if (record.type == ns_t_cname) {
            alias = expandName(message, record.rdata);
        } else if (const std::optional<ResolvedAddress> address = addressOf(record)) {
            answer.addresses.push_back(*address);
        }
    }
    return answer;
}

std::string DnsQuestionName(ByteView message) {
    return message.size() > NS_HFIXEDSZ ? expandName(message, message.data() + NS_HFIXEDSZ) : std::string();
}
