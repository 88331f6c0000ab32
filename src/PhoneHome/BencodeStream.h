#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

enum BENCODE_RESULT : int32_t {
    BENCODE_OK = 0,
    BENCODE_IO_ERROR = -1,
    BENCODE_LOCKED = -2,
    BENCODE_BAD_CONTENT = -3,
    BENCODE_NO_STREAM = -4,
};

// The text of a bencode container, and the file that it is loaded from and flushed to: whole, and under a lock that is
// never waited for. Nothing that stands in the place of the file is followed or waited for, and only a file of ours is
// read. One thread at a time.
//
// Temporary mode hands a file over to another module: the file is only ever created, and until that module has taken
// it the text goes to a side file, which is also the one that is loaded.
class CBencodeStream {
public:
    CBencodeStream(std::string path, bool temporaryMode) : m_path(std::move(path)), m_temporaryMode(temporaryMode) {}

    void SetPath(const std::string& path) { m_path = path; }

    // A missing file is created empty.
    BENCODE_RESULT LoadStream();
    BENCODE_RESULT FlushStream(bool& wroteSideFile);

    // These return whether the stream is still good.
    bool Read(std::span<char> bytes) { return m_buffer.read(bytes.data(), std::ssize(bytes)).good(); }
    bool Write(std::string_view text) { return m_buffer.write(text.data(), std::ssize(text)).good(); }
    bool SeekRead(std::streampos position) { return m_buffer.seekg(position).good(); }
    bool SeekWrite(std::streampos position) { return m_buffer.seekp(position).good(); }

    // The next character, or EOF.
    int Peek() { return m_buffer.peek(); }
    int Get() { return m_buffer.get(); }

    std::streampos TellRead() { return m_buffer.tellg(); }
    std::streampos TellWrite() { return m_buffer.tellp(); }

    bool Good() const { return m_buffer.good(); }
    bool Fail() const { return m_buffer.fail(); }
    bool Eof() const { return m_buffer.eof(); }
    void SetFail() { m_buffer.setstate(std::ios::failbit); }
    void ClearState() { m_buffer.clear(); }

    std::string Text() const { return m_buffer.str(); }

    // Leaves the stream good, with both positions at the start.
    void SetText(const std::string& text) { m_buffer = std::stringstream(text); }

private:
    std::string sidePath() const { return m_path + ".temp"; }
    BENCODE_RESULT replaceFile(const std::string& path) const;

    std::stringstream m_buffer;
    std::string m_path;
    const bool m_temporaryMode;
};
