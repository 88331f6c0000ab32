#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view AsText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads fields from bytes that we cannot trust. Once a read has run past the end every later one fails too and leaves
// its target alone, so a format is a plain list of reads with one Ok() after it. Numbers are in host byte order.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : m_rest(bytes) {}

    template <std::integral T>
    ByteReader& Read(T& value) {
        if (const ByteView bytes = Take(sizeof value); m_ok) {
            std::memcpy(&value, bytes.data(), sizeof value);
        }
        return *this;
    }

    // The next `count` bytes, or none after a failure.
    ByteView Take(size_t count) {
        m_ok = m_ok && count <= m_rest.size();
        const ByteView taken = m_rest.first(m_ok ? count : 0);
        m_rest = m_rest.subspan(taken.size());
        return taken;
    }

    // The text up to the next NUL, which is passed over as well.
    std::string_view TakeTerminated() {
        const ByteView text = Take(std::min(AsText(m_rest).find('\0'), m_rest.size()));
        Take(1);
        return AsText(text);
    }

    ByteView Rest() const { return m_rest; }
    bool Ok() const { return m_ok; }

private:
    ByteView m_rest;
    bool m_ok = true;
};

// Writes fields into the caller's buffer. Once a write has not fitted, nothing more is written and Ok() is false.
class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> buffer) : m_buffer(buffer) {}

    // In host byte order.
    template <std::integral T>
    ByteWriter& Write(T value) {
        return WriteBytes({reinterpret_cast<const uint8_t*>(&value), sizeof value});
    }

    template <std::unsigned_integral T>
    ByteWriter& WriteBigEndian(T value) {
        size_t shift = 8 * sizeof value;
        for (uint8_t& byte : Reserve(sizeof value)) {
            byte = static_cast<uint8_t>(value >> (shift -= 8));
        }
        return *this;
    }

    ByteWriter& WriteBytes(ByteView bytes) {
        if (const std::span<uint8_t> room = Reserve(bytes.size()); !room.empty()) {
            std::memcpy(room.data(), bytes.data(), bytes.size());
        }
        return *this;
    }

    // Sets `count` bytes aside for the caller to fill, such as a length that is known only later. Empty on failure.
    std::span<uint8_t> Reserve(size_t count) {
        m_ok = m_ok && count <= Room();
        const std::span<uint8_t> reserved = m_buffer.subspan(m_written, m_ok ? count : 0);
        m_written += reserved.size();
        return reserved;
    }

    // For a value that the format cannot represent.
    void Fail() { m_ok = false; }

    size_t Written() const { return m_written; }
    size_t Room() const { return m_buffer.size() - m_written; }
    bool Ok() const { return m_ok; }

private:
    std::span<uint8_t> m_buffer;
    size_t m_written = 0;
    bool m_ok = true;
};
