#include "support/Certificates.h"

#include <atomic>
#include <stdexcept>

#include <boost/algorithm/hex.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Owned.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kAuthority{{"basicConstraints", "critical,CA:TRUE"},
                                                                  {"keyUsage", "critical,keyCertSign"}};

void check(bool ok) {
    if (!ok) {
        throw std::runtime_error("Cannot make or use a test certificate");
    }
}

void setSubject(X509* certificate) {
    static std::atomic<int> serial = 0;
    const int number = ++serial;
    const std::string name = "Test certificate " + std::to_string(number);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), number);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC, AsBytes(name).data(),
                               static_cast<int>(name.size()), -1, 0);
}

} // namespace

TestCertificate::TestCertificate(const TestCertificate* issuer, Validity validity, const Extensions& extensions)
    : m_key(EVP_EC_gen("P-256"), EVP_PKEY_free), m_chain{{X509_new(), X509_free}} {
    X509* certificate = m_chain.front().get();
    X509_set_version(certificate, X509_VERSION_3);
    setSubject(certificate);
    X509_time_adj_ex(X509_getm_notBefore(certificate), validity.from, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(certificate), validity.until, 0, nullptr);
    X509_set_pubkey(certificate, m_key.get());
    for (const auto& [name, value] : extensions) {
        const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
            X509V3_EXT_nconf(nullptr, nullptr, name.c_str(), value.c_str()));
        check(extension && X509_add_ext(certificate, extension.get(), -1) == 1);
    }
    const TestCertificate& signer = issuer != nullptr ? *issuer : *this;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer.m_chain.front().get()));
    check(X509_sign(certificate, signer.m_key.get(), EVP_sha256()) > 0);
    if (issuer != nullptr) {
        m_chain.insert(m_chain.end(), issuer->m_chain.begin(), issuer->m_chain.end());
    }
}

TestCertificate TestCertificate::Authority() {
    return {nullptr, {}, kAuthority};
}

TestCertificate TestCertificate::IssueAuthority() const {
    return {this, {}, kAuthority};
}

TestCertificate TestCertificate::Issue(const std::vector<std::string>& hosts, Validity validity,
                                       const std::string& purpose) const {
    std::string names;
    for (const std::string& host : hosts) {
        const Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> address(a2i_IPADDRESS(host.c_str()));
        names.append(names.empty() ? "" : ",").append(address ? "IP:" : "DNS:").append(host);
    }
    return {this, validity, {{"subjectAltName", names}, {"extendedKeyUsage", purpose}}};
}

void TestCertificate::InstallAsTrusted() const {
    const Owned<BIO, BIO_free> bundle(BIO_new_file("/etc/ssl/certs/ca-certificates.crt", "a"));
    check(bundle && PEM_write_bio_X509(bundle.get(), m_chain.front().get()) == 1);
}

void TestCertificate::UseIn(SSL_CTX* context) const {
    check(SSL_CTX_use_cert_and_key(context, m_chain.front().get(), m_key.get(), nullptr, 1) == 1);
    for (size_t issuer = 1; issuer < m_chain.size(); ++issuer) {
        check(SSL_CTX_add1_chain_cert(context, m_chain[issuer].get()) == 1);
    }
}

void TestCertificate::WritePem(const std::string& certificatePath, const std::string& keyPath) const {
    const Owned<BIO, BIO_free> certificate(BIO_new_file(certificatePath.c_str(), "w"));
    check(certificate && PEM_write_bio_X509(certificate.get(), m_chain.front().get()) == 1);
    const Owned<BIO, BIO_free> key(BIO_new_file(keyPath.c_str(), "w"));
    check(key && PEM_write_bio_PrivateKey(key.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1);
}

std::string TestCertificate::Hash() const {
    Bytes der(i2d_X509(m_chain.front().get(), nullptr));
    uint8_t* end = der.data();
    i2d_X509(m_chain.front().get(), &end);
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(der.data(), der.size(), digest.data());
    std::string text;
    boost::algorithm::hex_lower(digest, std::back_inserter(text));
    return text;
}
