#pragma once

#include <openssl/crypto.h>

// Wipes a buffer that has held a key or a record in the clear when the scope that uses it ends, on every way out, so
// that no copy outlives its use in memory that is reused or given back. The buffer must outlive it; the owner's thread.
template <typename Buffer>
class WipedOnExit {
public:
    explicit WipedOnExit(Buffer& buffer) : m_buffer(buffer) {}
    ~WipedOnExit() { OPENSSL_cleanse(m_buffer.data(), m_buffer.size()); }

    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    Buffer& m_buffer;
};
