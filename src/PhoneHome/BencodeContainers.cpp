#include <algorithm>
#include <array>

#include "PhoneHome/Bencode.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr std::array kTypeNames{"integer", "string", "list", "dictionary"};
constexpr const char* kOutOfBounds = "Out-of-bound bencode list item access";

std::unique_ptr<CBencode> makeItemFor(int firstCharacter) {
    switch (firstCharacter) {
    case 'i':
        return std::make_unique<CBencode>(BENCODE_INTEGER);
    case 'l':
        return std::make_unique<CBencodeList>();
    case 'd':
        return std::make_unique<CBencodeDictionary>();
    default:
        return std::make_unique<CBencode>(BENCODE_STRING);
    }
}

bool isExhausted(CBencodeStream& stream) {
    return stream.Peek() == EOF && stream.Eof();
}

template <typename Container>
Container& append(std::vector<std::unique_ptr<CBencode>>& items, std::unique_ptr<Container> container) {
    items.push_back(container ? std::move(container) : std::make_unique<Container>());
    return static_cast<Container&>(*items.back());
}

} // namespace

void CBencodeContainer::SetStreamPath(const std::string& path) {
    if (m_stream) {
        m_stream->SetPath(path);
    } else {
        m_stream = std::make_unique<CBencodeStream>(path, m_temporaryMode);
    }
}

BENCODE_RESULT CBencodeContainer::Externalize(bool flush) {
    if (!m_stream) {
        if (GetType() == BENCODE_LIST) {
            LOG_ERROR("Bencode stream should be set before calling Externalize");
        }
        return BENCODE_NO_STREAM;
    }
    m_stream->SetText({});
    if (!Externalize(*m_stream)) {
        return BENCODE_IO_ERROR;
    }
    if (!flush) {
        return BENCODE_OK;
    }
    bool wroteSideFile = false;
    const BENCODE_RESULT result = m_stream->FlushStream(wroteSideFile);
    if (result != BENCODE_OK) {
        LOG_ERROR("Failed to flush stream to the file [%d]", result);
    } else if (m_temporaryMode && !wroteSideFile) {
        Reset();
    }
    m_stream->SetText({});
    return result;
}

BENCODE_RESULT CBencodeContainer::Reload() {
    if (const BENCODE_RESULT result = m_stream ? m_stream->LoadStream() : BENCODE_NO_STREAM; result != BENCODE_OK) {
        return result;
    }
    return Internalize(*m_stream) ? BENCODE_OK : BENCODE_BAD_CONTENT;
}

std::unique_ptr<CBencode> CBencodeContainer::internalizeItem(CBencodeStream& stream, const char* failure) const {
    std::unique_ptr<CBencode> item = makeItemFor(stream.Peek());
    auto* nested = dynamic_cast<CBencodeContainer*>(item.get());
    if (nested != nullptr) {
        nested->m_depth = m_depth + 1;
    }
    if ((nested != nullptr && nested->m_depth > kMaxDepth) || !item->Internalize(stream)) {
        LOG_ERROR("%s of type %s", failure, kTypeNames[item->GetType()]);
        return nullptr;
    }
    return item;
}

CBencodeList::CBencodeList(const std::string& path, BENCODE_RESULT& status, bool temporaryMode)
    : CBencodeList(temporaryMode) {
    SetStreamPath(path);
    status = Reload();
    if (status != BENCODE_OK) {
        LOG_ERROR("CBencodeList Internalize failed [%d]", status);
        Reset();
    }
}

bool CBencodeList::Externalize(CBencodeStream& stream) const {
    if (!stream.Write("l")) {
        LOG_ERROR("Failed to externalize list type identifier");
        return false;
    }
    for (const std::unique_ptr<CBencode>& item : m_items) {
        if (!item->Externalize(stream)) {
            LOG_ERROR("Failed to externalize list item");
            return false;
        }
    }
    return stream.Write("e");
}

bool CBencodeList::Internalize(CBencodeStream& stream) {
    if (isExhausted(stream)) {
        return true;
    }
    if (stream.Get() != 'l') {
        LOG_ERROR("Failed to internalize list type identifier");
        return false;
    }
    Reset();
    while (stream.Peek() != 'e') {
        if (!stream.Good()) {
            LOG_ERROR("Failed to internalize list item identifier");
            return false;
        }
        std::unique_ptr<CBencode> item = internalizeItem(stream, "Failed to internalize list item");
        if (!item) {
            return false;
        }
        m_items.push_back(std::move(item));
    }
    stream.Get();
    return true;
}

CBencodeList& CBencodeList::Add(std::unique_ptr<CBencodeList> list) {
    return append(m_items, std::move(list));
}

CBencodeDictionary& CBencodeList::Add(std::unique_ptr<CBencodeDictionary> dictionary) {
    return append(m_items, std::move(dictionary));
}

CBencode* CBencodeList::operator[](size_t index) const {
    if (index >= m_items.size()) {
        LOG_ERROR(kOutOfBounds);
        return nullptr;
    }
    return m_items[index].get();
}

std::unique_ptr<CBencode> CBencodeList::Erase(size_t index) {
    if (index >= m_items.size()) {
        LOG_ERROR(kOutOfBounds);
        return nullptr;
    }
    std::unique_ptr<CBencode> item = std::move(m_items[index]);
    m_items.erase(m_items.begin() + index);
    return item;
}

bool CBencodeList::equals(const CBencode& other) const {
    const auto* list = dynamic_cast<const CBencodeList*>(&other);
    return list != nullptr && std::equal(m_items.begin(), m_items.end(), list->m_items.begin(), list->m_items.end(),
                                         [](const auto& a, const auto& b) { return *a == *b; });
}

CBencodeDictionary::CBencodeDictionary(const std::string& path, BENCODE_RESULT& status, bool temporaryMode)
    : CBencodeDictionary(temporaryMode) {
    SetStreamPath(path);
    status = Reload();
    if (status != BENCODE_OK) {
        LOG_ERROR("Bencode dictionary internalize failed [%d]", status);
        Reset();
    }
}

bool CBencodeDictionary::Externalize(CBencodeStream& stream) const {
    if (!stream.Write("d")) {
        LOG_ERROR("Failed to externalize dictionary type identifier");
        return false;
    }
    for (const auto& [key, item] : m_items) {
        if (!CBencode(key).Externalize(stream)) {
            LOG_ERROR("Failed to externalize key string");
            return false;
        }
        if (!item->Externalize(stream)) {
            LOG_ERROR("Failed to externalize value");
            return false;
        }
    }
    return stream.Write("e");
}

bool CBencodeDictionary::Internalize(CBencodeStream& stream) {
    if (isExhausted(stream)) {
        return true;
    }
    if (stream.Get() != 'd') {
        LOG_ERROR("Failed to internalize dictionary type identifier");
        return false;
    }
    Reset();
    while (stream.Peek() != 'e') {
        std::string key;
        if (!GetStringFromStream(stream, key) || m_items.contains(key)) {
            LOG_ERROR("Failed to internalize key string");
            return false;
        }
        if (stream.Peek() == EOF) {
            LOG_ERROR("Failed to internalize value type identifier");
            return false;
        }
        std::unique_ptr<CBencode> item = internalizeItem(stream, "Failed to internalize value");
        if (!item) {
            return false;
        }
        m_items[key] = std::move(item);
    }
    stream.Get();
    return true;
}

bool CBencodeDictionary::Set(const std::string& key, std::unique_ptr<CBencode> item) {
    if (!item) {
        LOG_ERROR("Dictionary item is NULL");
        return false;
    }
    m_items[key] = std::move(item);
    return true;
}

bool CBencodeDictionary::Add(const std::string& key, int64_t delta) {
    CBencode* item = find(key);
    return item != nullptr ? item->Add(delta) : Set(key, delta);
}

bool CBencodeDictionary::Get(const std::string& key, int64_t& value) const {
    const CBencode* item = find(key);
    return item != nullptr && item->Get(value);
}

bool CBencodeDictionary::Get(const std::string& key, std::string& value) const {
    const CBencode* item = find(key);
    return item != nullptr && item->Get(value);
}

template <typename Container>
bool CBencodeDictionary::getContainer(const std::string& key, Container*& container, bool create,
                                      const char* mismatch) {
    if (!m_items.contains(key) && !(create && Set(key, std::make_unique<Container>()))) {
        return false;
    }
    container = dynamic_cast<Container*>(find(key));
    if (container == nullptr) {
        LOG_ERROR("%s", mismatch);
    }
    return container != nullptr;
}

bool CBencodeDictionary::Get(const std::string& key, CBencodeList*& list, bool create) {
    return getContainer(key, list, create, "Dictionary item is not a list");
}

bool CBencodeDictionary::Get(const std::string& key, CBencodeDictionary*& dictionary, bool create) {
    return getContainer(key, dictionary, create, "Dictionary item is not a dictionary");
}

bool CBencodeDictionary::GetType(const std::string& key, BENCODE_TYPE& type) const {
    const CBencode* item = find(key);
    if (item != nullptr) {
        type = item->GetType();
    }
    return item != nullptr;
}

bool CBencodeDictionary::equals(const CBencode& other) const {
    const auto* dictionary = dynamic_cast<const CBencodeDictionary*>(&other);
    return dictionary != nullptr &&
           std::equal(m_items.begin(), m_items.end(), dictionary->m_items.begin(), dictionary->m_items.end(),
                      [](const auto& a, const auto& b) { return a.first == b.first && *a.second == *b.second; });
}

CBencode* CBencodeDictionary::find(const std::string& key) const {
    const auto found = m_items.find(key);
    return found != m_items.end() ? found->second.get() : nullptr;
}
