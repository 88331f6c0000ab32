#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PhoneHome/BencodeStream.h"

// Values of the bencode format. A container owns its items; a tree of them belongs to one thread at a time.

enum BENCODE_TYPE : uint32_t { BENCODE_INTEGER = 0, BENCODE_STRING = 1, BENCODE_LIST = 2, BENCODE_DICTIONARY = 3 };

// An integer or a string. A string ends at its first NUL, however it was given.
class CBencode {
public:
    explicit CBencode(BENCODE_TYPE type) : m_type(type) {}
    explicit CBencode(int64_t value) : m_type(BENCODE_INTEGER), m_integer(value) {}
    explicit CBencode(std::string_view value) : m_type(BENCODE_STRING) { Set(value); }
    virtual ~CBencode() = default;

    BENCODE_TYPE GetType() const { return m_type; }

    virtual bool Externalize(CBencodeStream& stream) const;
    virtual bool Internalize(CBencodeStream& stream);
    virtual void Reset();
    bool operator==(const CBencode& other) const { return m_type == other.m_type && equals(other); }

    // These fail on a value of another type.
    bool Add(int64_t delta);
    bool Set(int64_t value);
    bool Set(std::string_view value);
    bool Get(int64_t& value) const;
    bool Get(std::string& value) const;

private:
    virtual bool equals(const CBencode& other) const;

    const BENCODE_TYPE m_type;
    int64_t m_integer = 0;
    std::string m_string;
};

bool GetStringFromStream(CBencodeStream& stream, std::string& text);

// What lists and dictionaries share: nesting, and the file that they can be bound to. Reading one from an empty text
// succeeds and changes nothing; after a failed read it holds what came before the fault.
class CBencodeContainer : public CBencode {
public:
    // Reading is recursive, so a text may nest no deeper than this.
    static constexpr size_t kMaxDepth = 64;

    void SetStreamPath(const std::string& path);

    // Writes the text into the stream, and with `flush` on into the file. In temporary mode, a container that has been
    // handed over is emptied.
    BENCODE_RESULT Externalize(bool flush);
    using CBencode::Externalize;

    BENCODE_RESULT Reload();

protected:
    CBencodeContainer(BENCODE_TYPE type, bool temporaryMode) : CBencode(type), m_temporaryMode(temporaryMode) {}

    // Reads the item that comes next. On failure it logs `failure` with the item's type and returns null.
    std::unique_ptr<CBencode> internalizeItem(CBencodeStream& stream, const char* failure) const;

private:
    std::unique_ptr<CBencodeStream> m_stream;
    const bool m_temporaryMode;
    size_t m_depth = 1;
};

class CBencodeDictionary;

class CBencodeList : public CBencodeContainer {
public:
    explicit CBencodeList(bool temporaryMode = true) : CBencodeContainer(BENCODE_LIST, temporaryMode) {}

    // Empty unless the file could be read.
    CBencodeList(const std::string& path, BENCODE_RESULT& status, bool temporaryMode);

    using CBencodeContainer::Externalize;
    bool Externalize(CBencodeStream& stream) const override;
    bool Internalize(CBencodeStream& stream) final;
    void Reset() final { m_items.clear(); }

    void Add(int64_t value) { m_items.push_back(std::make_unique<CBencode>(value)); }
    void Add(std::string_view value) { m_items.push_back(std::make_unique<CBencode>(value)); }

    // Return the container that was appended, which for null is a new, empty one.
    CBencodeList& Add(std::unique_ptr<CBencodeList> list);
    CBencodeDictionary& Add(std::unique_ptr<CBencodeDictionary> dictionary);

    size_t Size() const { return m_items.size(); }

    // Null or false for an index past the end. Erase hands the item to the caller.
    CBencode* operator[](size_t index) const;
    std::unique_ptr<CBencode> Erase(size_t index);
    bool Remove(size_t index) { return Erase(index) != nullptr; }

private:
    bool equals(const CBencode& other) const override;

    std::vector<std::unique_ptr<CBencode>> m_items;
};

class CBencodeDictionary : public CBencodeContainer {
public:
    explicit CBencodeDictionary(bool temporaryMode = true) : CBencodeContainer(BENCODE_DICTIONARY, temporaryMode) {}

    // Empty unless the file could be read.
    CBencodeDictionary(const std::string& path, BENCODE_RESULT& status, bool temporaryMode);

    using CBencodeContainer::Externalize;
    bool Externalize(CBencodeStream& stream) const override;
    bool Internalize(CBencodeStream& stream) final;
    void Reset() final { m_items.clear(); }

    // Replace whatever the key holds. Only a null item is refused.
    bool Set(const std::string& key, int64_t value) { return Set(key, std::make_unique<CBencode>(value)); }
    bool Set(const std::string& key, std::string_view value) { return Set(key, std::make_unique<CBencode>(value)); }
    bool Set(const std::string& key, std::unique_ptr<CBencode> item);

    // An absent key counts as 0.
    bool Add(const std::string& key, int64_t delta);

    // False for an absent key, unless it is to be created, and for an item of another type.
    bool Get(const std::string& key, int64_t& value) const;
    bool Get(const std::string& key, std::string& value) const;
    bool Get(const std::string& key, CBencodeList*& list, bool create);
    bool Get(const std::string& key, CBencodeDictionary*& dictionary, bool create);

    using CBencode::GetType;
    bool GetType(const std::string& key, BENCODE_TYPE& type) const;
    bool Remove(const std::string& key) { return m_items.erase(key) != 0; }

private:
    bool equals(const CBencode& other) const override;
    CBencode* find(const std::string& key) const;

    template <typename Container>
    bool getContainer(const std::string& key, Container*& container, bool create, const char* mismatch);

    std::map<std::string, std::unique_ptr<CBencode>> m_items;
};
