#include "support/OpensslCollector.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Certificates.h"
#include "support/Files.h"
#include "support/Network.h"
#include "support/Wait.h"

namespace {

constexpr size_t kIpfixHeaderSize = 16;

// Read from the socket table: a probe that bound the port itself could take it from s_server as it starts.
bool isBound(uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        if (fields >> slot >> local && local == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

OpensslCollector::OpensslCollector(std::vector<std::string> options)
    : m_options(std::move(options)),
      m_directory(std::filesystem::temp_directory_path() / ("s_server." + std::to_string(getpid()))),
      m_port(LocalPort(ServerSocket(SOCK_DGRAM, "127.0.0.1"))) {
    std::filesystem::create_directories(m_directory);
    const TestCertificate authority = TestCertificate::Authority();
    authority.InstallAsTrusted();
    authority.Issue({"127.0.0.1"}).WritePem(m_directory + "/certificate.pem", m_directory + "/key.pem");
    Start();
    m_reader = std::thread([this] {
        while (m_stop.Sleep(std::chrono::milliseconds(20)) == Waker::Result::TimedOut) {
            readOutput();
        }
    });
}

OpensslCollector::~OpensslCollector() {
    m_stop.Wake();
    m_reader.join();
    Kill();
    std::filesystem::remove_all(m_directory);
}

void OpensslCollector::Start() {
    const std::lock_guard lock(m_mutex);
    const std::string output = m_directory + "/received." + std::to_string(m_outputs.size());
    std::string command = "exec openssl s_server -quiet -dtls1_2 -accept 127.0.0.1:" + std::to_string(m_port) +
                          " -cert " + m_directory + "/certificate.pem -key " + m_directory + "/key.pem";
    for (const std::string& option : m_options) {
        command += " " + option;
    }
    WriteFile(output, "");
    m_server = std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", command + " >" + output});
    m_outputs.push_back(output);
    m_readOffset = 0;
    m_pending.clear();
    if (!WaitUntil([&] { return isBound(m_port); })) {
        throw std::runtime_error("s_server did not start");
    }
}

void OpensslCollector::Kill() {
    if (m_server) {
        m_server->Signal(SIGKILL);
        m_server->Wait();
    }
    readOutput();
    const std::lock_guard lock(m_mutex);
    m_server.reset();
}

void OpensslCollector::Pause(bool paused) const {
    m_server->Signal(paused ? SIGSTOP : SIGCONT);
}

// s_server writes what it receives to its output, one message after the other.
void OpensslCollector::readOutput() {
    const std::lock_guard lock(m_mutex);
    if (m_outputs.empty()) {
        return;
    }
    const std::string contents = ReadFile(m_outputs.back());
    m_pending.insert(m_pending.end(), contents.begin() + static_cast<ptrdiff_t>(m_readOffset), contents.end());
    m_readOffset = contents.size();
    while (m_pending.size() >= kIpfixHeaderSize) {
        const size_t length = m_pending[2] << 8 | m_pending[3];
        if (length < kIpfixHeaderSize || m_pending.size() < length) {
            break;
        }
        Keep(ByteView(m_pending).first(length));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(length));
    }
}
