#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "Platform/Runtime/Status.h"

namespace LVRuntime {

// Holds a reference of its own to an OpenSSL certificate.
class Certificate {
public:
    explicit Certificate(X509* certificate);

    X509* Get() const { return m_certificate.get(); }

    // The SHA-256 of its DER form.
    std::string GetHashText() const;

private:
    std::shared_ptr<X509> m_certificate;
};

// The server's own certificate first, then whatever else it sent.
using CertificateChain = std::vector<std::shared_ptr<Certificate>>;

// Judges servers by a set of trusted authorities. One thread at a time.
class CertStore {
public:
    // Checks the issuers, the validity dates, the server purpose, and that the certificate names `host`, a name or an
    // address. Gives LV_SUCCESS and `error` 0 when all is well; otherwise it logs why not, and `error` is OpenSSL's
    // X509_V_ERR number.
    LV_STATUSCODE VerifyServerCertificate(const CertificateChain& chain, const std::string& host,
                                          uint32_t& error) const;

protected:
    explicit CertStore(std::shared_ptr<X509_STORE> authorities) : m_authorities(std::move(authorities)) {}

private:
    std::shared_ptr<X509_STORE> m_authorities;
};

} // namespace LVRuntime

// The system's trust store as it is at construction, which reads all of it: make one for a handshake and let it go.
class COSXCertStore : public LVRuntime::CertStore {
public:
    COSXCertStore();
};
