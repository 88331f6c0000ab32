#pragma once

#include <array>

#include <openssl/evp.h>

#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Platform/Runtime/Owned.h"

// AES-256-ECB in the "PYXC" envelope: the magic, the length of the ciphertext (u32), 16 zero bytes where another mode
// would keep its initialisation vector, and the padded ciphertext. The key file holds the 32 raw bytes of the key.
class COpenSSLCryptoPlugin final : public ICryptoPlugin {
public:
    // A key file that cannot be read is replaced by a new key, and KeyWasUnreadable says so.
    explicit COpenSSLCryptoPlugin(LV_STATUSCODE& status);
    ~COpenSSLCryptoPlugin() override;

    LV_STATUSCODE LoadKey();
    LV_STATUSCODE RegenerateAndStoreKey() override;
    LV_STATUSCODE StoreKey() override;
    bool KeyWasUnreadable() const override { return m_keyUnreadable; }

    LV_STATUSCODE Encrypt(Bytes& record) override;
    LV_STATUSCODE Decrypt(Bytes& record) override;

private:
    using Key = std::array<uint8_t, 32>;
    enum class KeyState { MISSING, IN_MEMORY, STORED };

    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> m_context;
    Key m_key{};
    KeyState m_keyState = KeyState::MISSING;
    bool m_keyUnreadable = false;
    Bytes m_scratch;
};
