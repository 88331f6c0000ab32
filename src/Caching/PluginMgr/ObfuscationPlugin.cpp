/*
 * Fits the cipher into the plugin chain: both directions hand the record over and return the
 * cipher's status as it is.
 */
#include "Caching/PluginMgr/ObfuscationPlugin.h"

#include "Caching/PluginMgr/OpenSSLCryptoPlugin.h"
#include "Platform/Runtime/Logger.h"

CObfuscationPlugin::CObfuscationPlugin(LV_STATUSCODE& status)
    : m_cipher(std::make_unique<COpenSSLCryptoPlugin>(status)) {
    // The cipher has already logged a key that it could not write.
    if (status != LV_SUCCESS && status != LV_PARTIAL_SUCCESS) {
        LOG_ERROR("Unable to initialize Obfuscation Plugin");
    }
}

LV_STATUSCODE CObfuscationPlugin::ProcessForward(Bytes& record) {
    const LV_STATUSCODE status = m_cipher->Encrypt(record);
    if (status != LV_SUCCESS) {
        LOG_ERROR("Failed to encrypt the passed data");
    }
    return status;
}

LV_STATUSCODE CObfuscationPlugin::ProcessBackward(Bytes& record) {
    return m_cipher->Decrypt(record);
}
