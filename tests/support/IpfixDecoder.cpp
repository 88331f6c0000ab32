#include "support/IpfixDecoder.h"

#include <arpa/inet.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>

#include "Platform/Runtime/Owned.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Process.h"

namespace {

constexpr uint16_t kTemplateSet = 2;
constexpr uint16_t kInterfaceSet = 266;

uint32_t numberAt(ByteView message, size_t offset, size_t size) {
    if (message.size() < offset + size) {
        throw std::runtime_error("An IPFIX message of " + std::to_string(message.size()) + " bytes holds no set");
    }
    uint32_t number = 0;
    for (const uint8_t byte : message.subspan(offset, size)) {
        number = number << 8 | byte;
    }
    return number;
}

std::string_view after(std::string_view text, std::string_view mark) {
    const size_t at = text.find(mark);
    return at == std::string_view::npos ? std::string_view() : text.substr(at + mark.size());
}

std::string_view before(std::string_view text, std::string_view mark) {
    return text.substr(0, text.find(mark));
}

std::string_view lastWord(std::string_view text) {
    return text.substr(text.rfind(' ') + 1);
}

// Whether glibc's decoder takes the whole text as UTF-8; it refuses overlong forms, surrogates and what lies above
// U+10FFFF, as a strict collector does.
bool isUtf8(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
        return true;
    }
    static thread_local const Owned<void, iconv_close> decoder(iconv_open("UTF-32LE", "UTF-8"));
    iconv(decoder.get(), nullptr, nullptr, nullptr, nullptr);
    std::string input(text);
    std::string output(4 * text.size(), '\0');
    char* in = input.data();
    char* out = output.data();
    size_t inLeft = input.size();
    size_t outLeft = output.size();
    return iconv(decoder.get(), &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
}

// The build's element file, adapted to two weaknesses of ipfixDump 2.4. It prints a text unquoted and only up to a NUL,
// so we have it print texts in hexadecimal, and check ourselves that each string is UTF-8. And it crashes on a list of
// fixed-length items, our module hashes, unless their element is unknown to it; interface details share that element,
// so they take a run of their own.
struct ElementFile {
    explicit ElementFile(bool forInterfaces) {
        std::istringstream lines(ReadFile(BuildPath("packaging/ipfix-elements.xml")));
        for (std::string line; std::getline(lines, line); xml += line + "\n") {
            const std::string_view name = before(after(line, "<name>"), "<");
            if (line.find(">string<") != std::string::npos) {
                strings.emplace(name);
            }
            if (strings.contains(name) || (forInterfaces && name == "listBytes")) {
                texts.emplace(name);
            }
        }
        boost::replace_all(xml, ">string<", ">octetArray<");
        boost::replace_first(xml, "<record>",
                             "<record><elementId>350</elementId><name>virtualStationName</name>"
                             "<dataType>octetArray</dataType></record><record>");
        if (!forInterfaces) {
            boost::replace_first(xml, ">12350<", ">1<");
        }
    }

    std::string xml;
    std::set<std::string, std::less<>> strings{"virtualStationName"};
    std::set<std::string, std::less<>> texts{"virtualStationName"};
};

std::string plainValue(const ElementFile& elements, std::string_view name, std::string_view printed) {
    if (printed.starts_with("(len: ")) {
        const std::string_view digits = after(printed, "0x");
        if (!elements.texts.contains(name)) {
            return std::string(digits);
        }
        std::string text = LVRuntime::Utils::EncodeHexToByte(digits);
        if (elements.strings.contains(name) && !isUtf8(text)) {
            throw std::runtime_error("The string " + std::string(name) + " is not UTF-8: " + std::string(digits));
        }
        return text;
    }
    std::string value(printed);
    if (std::tm time{}; name.ends_with("Seconds") && strptime(value.c_str(), "%F %T", &time) != nullptr) {
        return std::to_string(timegm(&time));
    }
    if (in6_addr address{}; name.ends_with("IPv6Address") && inet_pton(AF_INET6, value.c_str(), &address) == 1) {
        char text[INET6_ADDRSTRLEN];
        return inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return value;
}

std::deque<IpfixRecord> parse(const ElementFile& elements, std::istream& dump) {
    std::deque<IpfixRecord> records;
    uint32_t sequenceNumber = 0;
    std::string field;
    std::string itemName;
    for (std::string line; std::getline(dump, line);) {
        if (line.starts_with("message length:")) {
            sequenceNumber = std::stoul(std::string(after(line, "sequence number:")));
        } else if (line.starts_with("\tcount:")) {
            records.emplace_back().sequenceNumber = sequenceNumber;
            records.back().templateId = std::stoul(std::string(after(line, "tid:")));
        } else if (line.starts_with("\t(")) {
            field = lastWord(before(line, " : "));
            records.back().fields[field] = plainValue(elements, field, after(line, " : "));
        } else if (line.starts_with("\t\t\tcount:")) {
            itemName = lastWord(line);
            records.back().fields.erase(field);
            records.back().lists[field] = {};
        } else if (line.starts_with("\t\t\t")) {
            records.back().lists[field].push_back(plainValue(elements, itemName, after(line, ": ")));
        }
    }
    return records;
}

std::deque<IpfixRecord> runIpfixDump(const ElementFile& elements, std::string_view messages) {
    static std::atomic<int> runs = 0;
    const std::string folder = ScratchPath("ipfix-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    WriteFile(folder + "/elements", elements.xml);
    WriteFile(folder + "/in", messages);
    std::istringstream warnings(
        Shell("cd " + folder + " && ipfixDump --data --hexdump=65535 --element-file elements --in in --out out"));
    for (std::string line; std::getline(warnings, line);) {
        if (!line.empty() && line.find("out of sequence") == std::string::npos) {
            throw std::runtime_error(line);
        }
    }
    std::ifstream dump(folder + "/out");
    std::filesystem::remove_all(folder);
    return parse(elements, dump);
}

// One run of ipfixDump.
struct Run {
    const ElementFile& elements;
    std::string input;
    bool hasData = false;
    std::deque<IpfixRecord> records{};
};

} // namespace

const std::string& IpfixRecord::operator[](const std::string& name) const {
    const auto found = fields.find(name);
    if (found == fields.end()) {
        throw std::out_of_range("No field " + name + " in template " + std::to_string(templateId));
    }
    return found->second;
}

std::ostream& operator<<(std::ostream& out, const IpfixRecord& record) {
    out << "template " << record.templateId;
    for (const auto& [name, value] : record.fields) {
        out << ", " << name << "=" << value;
    }
    for (const auto& [name, items] : record.lists) {
        for (const std::string& item : items) {
            out << ", " << name << "[]=" << item;
        }
    }
    return out;
}

uint16_t FirstSetId(ByteView message) {
    return numberAt(message, 16, 2);
}

std::vector<IpfixRecord> IpfixDecoder::Decode(std::span<const Bytes> messages) {
    static const ElementFile forInterfaces(true);
    static const ElementFile forOthers(false);
    Run interfaces{forInterfaces, std::string(AsText(m_templates))};
    Run others{forOthers, interfaces.input};
    const auto runOf = [&](ByteView message) -> Run& {
        return FirstSetId(message) == kInterfaceSet ? interfaces : others;
    };

    for (const Bytes& message : messages) {
        if (numberAt(message, 2, 2) != message.size()) {
            throw std::runtime_error("An IPFIX message is not as long as its header says");
        }
        if (FirstSetId(message) == kTemplateSet) {
            m_templates = message;
            interfaces.input += AsText(message);
        }
        if (!m_templates.empty()) {
            runOf(message).input += AsText(message);
            runOf(message).hasData = true;
        }
    }
    for (Run* run : {&interfaces, &others}) {
        if (run->hasData) {
            run->records = runIpfixDump(run->elements, run->input);
        }
    }

    std::vector<IpfixRecord> records;
    for (const Bytes& message : messages) {
        std::deque<IpfixRecord>& decoded = runOf(message).records;
        for (; !decoded.empty() && decoded.front().sequenceNumber == numberAt(message, 8, 4); decoded.pop_front()) {
            records.push_back(std::move(decoded.front()));
        }
    }
    return records;
}
