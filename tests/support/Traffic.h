#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "Platform/System/UniqueFd.h"

// All of these throw when they fail.

// Runs a function in a copy of this process, whose traffic a collector in this process does not ignore. Make it before
// the process has other threads.
class ForkedProcess {
public:
    using Pause = std::function<void()>;

    explicit ForkedProcess(const std::function<void(const Pause& pause)>& body);
    ~ForkedProcess();

    pid_t Pid() const { return m_pid; }

    // Lets the function start or go on, until it pauses or the process has ended.
    void Run();

private:
    UniqueFd m_channel;
    pid_t m_pid = 0;
};

UniqueFd Accept(const UniqueFd& listener);

// A client and its new server at `address`, connected to each other.
std::pair<UniqueFd, UniqueFd> ConnectedPair(int type, const std::string& address, uint16_t port);

// Sends so many bytes and reads them at the other end; over UDP as one datagram.
void Transfer(const UniqueFd& from, const UniqueFd& to, size_t size);

// Opens a flow to a new server at `address`, carries a request and a reply, and closes it.
void Exchange(int type, const std::string& address, uint16_t port, size_t request, size_t reply);

// Opens and closes so many TCP connections to the test host; the first carries one byte, the second two, and so on.
void ConnectionBurst(uint16_t port, size_t count);

// Runs curl so many times, one run after the other, each a short-lived process of root's, against a server on the test
// host's port 80 that answers after the round trip of a real network. Returns when the last has ended.
void CurlRuns(size_t runs);

// Opens and closes `count` TCP connections to the test host, each carrying one byte, from four threads that each make a
// quarter of them at a quarter of `perSecond`, or as fast as they can with 0. Returns the rate achieved.
double MakeConnections(uint64_t count, uint32_t perSecond);
