/*
 * Encrypts and decrypts single records with a key that is loaded from the key file or, failing
 * that, drawn at random and written there. The key state decides what can be done: with no key
 * both directions fail, while a key that is only in memory works and StoreKey can be tried again.
 * Both directions share one OpenSSL context and one scratch buffer, so calls must not overlap. The
 * record is replaced only after the last cipher step has succeeded.
 */
#include "Caching/PluginMgr/OpenSSLCryptoPlugin.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "Common/PYXUtils.h"
#include "Common/PersistedState.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/WipedOnExit.h"

namespace {

constexpr std::string_view kMagic = "PYXC";
constexpr size_t kIvSize = 16;
constexpr size_t kHeaderSize = kMagic.size() + sizeof(uint32_t) + kIvSize;
constexpr size_t kBlockSize = 16;

// OpenSSL queues its errors. The oldest is logged and the rest are dropped, so that a later
// failure does not report a stale reason.
bool succeeded(int result, const char* operation) {
    if (result != 1) {
        const unsigned long code = ERR_get_error();
        std::array<char, 256> reason{};
        ERR_error_string_n(code, reason.data(), reason.size());
        ERR_clear_error();
        LOG_ERROR("%s failed because %s - error code = %lu", operation, reason.data(), code);
    }
    return result == 1;
}

// A row that does not decrypt is counted by whoever asked, and its reason is always the same when the key does not fit:
// logged, a large cache would fill the log.
bool quietly(int result) {
    if (result != 1) {
        // Left in the queue, this error would be logged as the reason for the next failure that is
        // not quiet.
        ERR_clear_error();
    }
    return result == 1;
}

CPersistedState keyFile() {
    return {PYXUtils::GetDataDirectory(), PYXUtils::GetKeyFileName(), true};
}

} // namespace

COpenSSLCryptoPlugin::COpenSSLCryptoPlugin(LV_STATUSCODE& status) : m_context(EVP_CIPHER_CTX_new()) {
    if (!m_context) {
        status = LV_FAILURE;
        return;
    }
    // lstat does not follow links, so even a dangling one counts as a key file. With no entry at
    // all, a new key is made and m_keyUnreadable stays false.
    if (struct stat entry{}; lstat(PYXUtils::GetKeyFilePath().c_str(), &entry) == 0) {
        status = LoadKey();
        if (status == LV_SUCCESS) {
            return;
        }
        LOG_ERROR("Unable to read the KConfig file with error %d", status);
        m_keyUnreadable = true;
    }
    status = RegenerateAndStoreKey();
    if (status == LV_PARTIAL_SUCCESS) {
        LOG_ERROR("Unable to write to the KConfig file");
    } else if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to generate the key for encryption with error %d", status);
    }
}

COpenSSLCryptoPlugin::~COpenSSLCryptoPlugin() {
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

LV_STATUSCODE COpenSSLCryptoPlugin::LoadKey() {
    const LV_STATUSCODE status = keyFile().readData(m_key);
    // MISSING keeps Encrypt and Decrypt from using whatever m_key holds after a failed read.
    m_keyState = status == LV_SUCCESS ? KeyState::STORED : KeyState::MISSING;
    if (status != LV_SUCCESS) {
        LOG_ERROR("Failed to read KConfig file");
    }
    return status;
}

LV_STATUSCODE COpenSSLCryptoPlugin::RegenerateAndStoreKey() {
    // The old key stays in use if there is no new one.
    Key fresh{};
    const WipedOnExit wipe(fresh);
    if (!succeeded(RAND_bytes(fresh.data(), fresh.size()), "RAND_bytes")) {
        return LV_FAILURE;
    }
    m_key = fresh;
    // This has to come before StoreKey, which writes the key in this state only.
    m_keyState = KeyState::IN_MEMORY;
    return StoreKey();
}

LV_STATUSCODE COpenSSLCryptoPlugin::StoreKey() {
    if (m_keyState != KeyState::IN_MEMORY) {
        return m_keyState == KeyState::STORED ? LV_SUCCESS : LV_FAILURE;
    }
    if (keyFile().writeData(m_key) != LV_SUCCESS) {
        LOG_ERROR("write to KConfig file failed");
        return LV_PARTIAL_SUCCESS;
    }
    m_keyState = KeyState::STORED;
    return LV_SUCCESS;
}

LV_STATUSCODE COpenSSLCryptoPlugin::Encrypt(Bytes& record) {
    if (record.empty()) {
        return LV_INVALID_ARGUMENT;
    }
    // Padding adds 1 to 16 bytes, so a full last block is followed by another: 16 bytes become 32,
    // and 100 become 112, or 136 with the header of 24.
    const size_t length = (record.size() / kBlockSize + 1) * kBlockSize;
    m_scratch.assign(kHeaderSize + length, 0);
    ByteWriter(m_scratch).WriteBytes(AsBytes(kMagic)).Write(static_cast<uint32_t>(length));

    EVP_CIPHER_CTX* context = m_context.get();
    uint8_t* ciphertext = &m_scratch[kHeaderSize];
    int body = 0;
    int tail = 0;
    if (m_keyState == KeyState::MISSING ||
        !succeeded(EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, m_key.data(), nullptr),
                   "EVP_EncryptInit_ex") ||
        !succeeded(EVP_EncryptUpdate(context, ciphertext, &body, record.data(), static_cast<int>(record.size())),
                   "EVP_EncryptUpdate") ||
        !succeeded(EVP_EncryptFinal_ex(context, ciphertext + body, &tail), "EVP_EncryptFinal_ex")) {
        return LV_FAILURE;
    }
    // A larger envelope would leave the record in the clear where the vector gives its memory back.
    OPENSSL_cleanse(record.data(), record.size());
    record = m_scratch;
    return LV_SUCCESS;
}

LV_STATUSCODE COpenSSLCryptoPlugin::Decrypt(Bytes& record) {
    ByteReader in(record);
    const std::string_view magic = AsText(in.Take(kMagic.size()));
    uint32_t length = 0;
    in.Read(length).Take(kIvSize);
    const ByteView ciphertext = in.Take(length);
    // The length comes from the record itself. One that claims more bytes than follow is turned
    // away here, before the buffer is sized by it.
    if (!in.Ok() || magic != kMagic) {
        return LV_INVALID_ARGUMENT;
    }
    // EVP_DecryptUpdate may ask for a block more than its input. The plaintext ends up shorter
    // than the ciphertext, at body + tail, since the padding is removed.
    m_scratch.resize(length + kBlockSize);
    const WipedOnExit wipe(m_scratch);

    EVP_CIPHER_CTX* context = m_context.get();
    int body = 0;
    int tail = 0;
    if (m_keyState == KeyState::MISSING ||
        !quietly(EVP_DecryptInit_ex(context, EVP_aes_256_ecb(), nullptr, m_key.data(), nullptr)) ||
        !quietly(EVP_DecryptUpdate(context, m_scratch.data(), &body, ciphertext.data(), static_cast<int>(length))) ||
        !quietly(EVP_DecryptFinal_ex(context, m_scratch.data() + body, &tail))) {
        return LV_FAILURE;
    }
    record.assign(m_scratch.begin(), m_scratch.begin() + body + tail);
    return LV_SUCCESS;
}
