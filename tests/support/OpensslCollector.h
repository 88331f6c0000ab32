#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/Collector.h"
#include "support/Process.h"

// `openssl s_server` as a DTLS 1.2 collector on 127.0.0.1, with a certificate that the sandbox trusts. It serves one
// session at a time, and a new process knows nothing of the sessions of the one before. What every process received
// is kept. Any thread.
class OpensslCollector final : public Collector {
public:
    // `options` go to s_server, such as -client_renegotiation.
    explicit OpensslCollector(std::vector<std::string> options = {});
    ~OpensslCollector() override;

    uint16_t Port() const { return m_port; }

    // A new process on the same port, listening when it returns.
    void Start();

    // Ends the process at once, with no word to its peers.
    void Kill();

    // Holds the process still, or lets it go on.
    void Pause(bool paused) const;

private:
    void readOutput();

    const std::vector<std::string> m_options;
    const std::string m_directory;
    uint16_t m_port;
    std::unique_ptr<ChildProcess> m_server;
    std::vector<std::string> m_outputs; // One file for each process.
    size_t m_readOffset = 0;
    Bytes m_pending;
    Waker m_stop;
    std::thread m_reader;
    std::mutex m_mutex; // Guards the outputs and the reading.
};
