#include "Platform/Runtime/CertStore.h"

#include <array>
#include <iterator>

#include <boost/algorithm/hex.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Owned.h"

namespace {

// The store's errors must not be taken for those of the handshake that consults it.
struct ErrorQueueGuard {
    ErrorQueueGuard() { ERR_set_mark(); }
    ~ErrorQueueGuard() { ERR_pop_to_mark(); }
};

void freeStack(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}

std::shared_ptr<X509_STORE> loadSystemAuthorities() {
    const ErrorQueueGuard guard;
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (store) {
        X509_STORE_set_default_paths(store.get());
    }
    return store;
}

bool expectHost(X509_VERIFY_PARAM* parameters, std::string host) {
    // A certificate carries neither the scope of an IPv6 address nor the final dot of a full name.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.substr(0, host.find('%')).c_str()) == 1) {
        return true;
    }
    if (host.ends_with('.')) {
        host.pop_back();
    }
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // OpenSSL would take an empty name for any name, and a leading dot for any name in that domain.
    return !host.empty() && !host.starts_with('.') &&
           X509_VERIFY_PARAM_set1_host(parameters, host.data(), host.size()) == 1;
}

int verify(X509_STORE* authorities, const LVRuntime::CertificateChain& chain, const std::string& host) {
    const ErrorQueueGuard guard;
    const Owned<STACK_OF(X509), freeStack> sent(sk_X509_new_null());
    for (const auto& certificate : chain) {
        sk_X509_push(sent.get(), certificate->Get());
    }
    const Owned<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
    if (chain.empty() || !context ||
        X509_STORE_CTX_init(context.get(), authorities, chain.front()->Get(), sent.get()) != 1 ||
        X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1) {
        return X509_V_ERR_UNSPECIFIED;
    }
    if (!expectHost(X509_STORE_CTX_get0_param(context.get()), host)) {
        return X509_V_ERR_HOSTNAME_MISMATCH;
    }
    if (X509_verify_cert(context.get()) == 1) {
        return X509_V_OK;
    }
    const int error = X509_STORE_CTX_get_error(context.get());
    return error != X509_V_OK ? error : X509_V_ERR_UNSPECIFIED;
}

} // namespace

namespace LVRuntime {

Certificate::Certificate(X509* certificate) {
    X509_up_ref(certificate);
    m_certificate.reset(certificate, X509_free);
}

std::string Certificate::GetHashText() const {
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    X509_digest(Get(), EVP_sha256(), digest.data(), &size);
    std::string text;
    boost::algorithm::hex(digest.begin(), digest.begin() + size, std::back_inserter(text));
    return text;
}

LV_STATUSCODE CertStore::VerifyServerCertificate(const CertificateChain& chain, const std::string& host,
                                                 uint32_t& error) const {
    error = verify(m_authorities.get(), chain, host);
    if (error != X509_V_OK) {
        LOG_WARNING("The certificate of %s is not trusted: %s", host.c_str(), X509_verify_cert_error_string(error));
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

} // namespace LVRuntime

COSXCertStore::COSXCertStore() : CertStore(loadSystemAuthorities()) {}
