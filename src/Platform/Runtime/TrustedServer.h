#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

// A server whose presence shows that the endpoint is on a trusted network.
class CTrustedServer {
public:
    void ResetServerDetails() { *this = {}; }
    void SetAddress(std::string_view address) { m_address = address; }
    void SetPort(uint16_t port) { m_port = port; }
    void SetCertificateHash(std::string_view hash) { m_certificateHash = hash; }

    // A host name or an address.
    const std::string& GetAddress() const { return m_address; }
    uint16_t GetPort() const { return m_port != 0 ? m_port : kDefaultPort; }

    // The SHA-256 of its certificate in hexadecimal. Empty when the system's trust store is to judge it.
    const std::string& GetCertificateHash() const { return m_certificateHash; }

    bool operator==(const CTrustedServer&) const = default;

private:
    static constexpr uint16_t kDefaultPort = 443;

    std::string m_address;
    uint16_t m_port = 0;
    std::string m_certificateHash;
};

using TrustedServerList = std::list<CTrustedServer>;
