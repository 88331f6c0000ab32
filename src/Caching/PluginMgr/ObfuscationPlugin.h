#pragma once

#include <memory>

#include "Caching/PluginMgr/ObfuscationManager.h"

// A cipher with a key that is kept in a file. Encrypt and Decrypt replace `record` by their result.
class ICryptoPlugin {
public:
    virtual ~ICryptoPlugin() = default;

    virtual LV_STATUSCODE Encrypt(Bytes& record) = 0;
    virtual LV_STATUSCODE Decrypt(Bytes& record) = 0;

    // LV_PARTIAL_SUCCESS when the new key could not be written; it is used all the same.
    virtual LV_STATUSCODE RegenerateAndStoreKey() = 0;

    // Tries again to write such a key. Does nothing once the file holds it.
    virtual LV_STATUSCODE StoreKey() = 0;

    // A key file was there and could not be read, so no row that it encrypted can be decrypted again.
    virtual bool KeyWasUnreadable() const = 0;
};

// Encrypts records on their way into the database.
class CObfuscationPlugin final : public IPYXCachePlugin {
public:
    // Loads the key or makes one. The plugin is usable with LV_SUCCESS and with LV_PARTIAL_SUCCESS.
    explicit CObfuscationPlugin(LV_STATUSCODE& status);

    LV_STATUSCODE ProcessForward(Bytes& record) override;
    // Logs nothing: a record that cannot be decrypted is the caller's to count.
    LV_STATUSCODE ProcessBackward(Bytes& record) override;

    void RegenerateAndStoreKey() { m_cipher->RegenerateAndStoreKey(); }
    LV_STATUSCODE StoreKey() { return m_cipher->StoreKey(); }
    bool KeyWasUnreadable() const { return m_cipher->KeyWasUnreadable(); }

private:
    const std::unique_ptr<ICryptoPlugin> m_cipher;
};
