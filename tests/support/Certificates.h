#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

// Days from now.
struct Validity {
    int from = -1;
    int until = 30;
};
inline constexpr Validity kExpired{-30, -1};

// A certificate with its key, made on the spot. Everything throws when it fails.
class TestCertificate {
public:
    // A self-signed root.
    static TestCertificate Authority();

    TestCertificate IssueAuthority() const;

    // For these host names and addresses.
    TestCertificate Issue(const std::vector<std::string>& hosts, Validity validity = {},
                          const std::string& purpose = "serverAuth") const;

    // Adds it to the sandbox's private copy of the system's trust store.
    void InstallAsTrusted() const;

    // Makes a TLS or DTLS server present it, followed by its issuers.
    void UseIn(SSL_CTX* context) const;

    // Itself and its key, for a server of another program.
    void WritePem(const std::string& certificatePath, const std::string& keyPath) const;

    // The SHA-256 of its DER form in lower case, as a profile's CertificateHash.
    std::string Hash() const;

    // Itself first, the root last.
    const std::vector<std::shared_ptr<X509>>& Chain() const { return m_chain; }

private:
    using Extensions = std::vector<std::pair<std::string, std::string>>;

    TestCertificate(const TestCertificate* issuer, Validity validity, const Extensions& extensions);

    std::shared_ptr<EVP_PKEY> m_key;
    std::vector<std::shared_ptr<X509>> m_chain;
};
