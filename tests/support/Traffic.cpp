/*
 * Makes loopback-style test traffic by holding both ends of each connection in one process, and
 * runs such traffic in a forked child on demand. ConnectedPair and Accept yield the two sockets,
 * Transfer moves bytes between them, and the other functions combine these into exchanges, bursts
 * and paced loads. ForkedProcess steps its child over a socket pair, where one byte means go on or
 * paused and end of file means that the child has ended.
 */
#include "support/Traffic.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "support/Network.h"
#include "support/Process.h"

using namespace std::chrono_literals;

namespace {

// Must wrap the call directly, since errno holds its error only until the next call. A result of
// 0, such as end of file, passes.
size_t checked(ssize_t result, const char* call) {
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), call);
    }
    return result;
}

// close(2) lets go of a descriptor, but the connection ends only with the last reference to its file, which another
// task may hold for a moment and put down later; shutdown(2) ends it now. A connection that has ended already is
// refused, which is as good.
void endConnection(const UniqueFd& socket) {
    shutdown(socket.Get(), SHUT_RDWR);
}

} // namespace

ForkedProcess::ForkedProcess(const std::function<void(const Pause&)>& body) {
    int ends[2];
    checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
    m_channel.Reset(ends[0]);
    const UniqueFd channel(ends[1]);
    m_pid = static_cast<pid_t>(checked(fork(), "fork"));
    // Returning closes the parent's copy of the child's end. Otherwise the read in Run would never
    // see end of file after the child has exited.
    if (m_pid != 0) {
        return;
    }
    try {
        char signal = 0;
        // Holds the child until the first Run.
        checked(read(channel.Get(), &signal, 1), "read");
        body([&] {
            checked(write(channel.Get(), &signal, 1), "write");
            checked(read(channel.Get(), &signal, 1), "read");
        });
        // Leaves without unwinding into the caller's code or running the exit handlers that the
        // child inherited from the parent.
        _exit(0);
    } catch (const std::exception& error) {
        dprintf(STDOUT_FILENO, "%s\n", error.what());
        _exit(1);
    }
}

ForkedProcess::~ForkedProcess() {
    // Run resets the channel before it reaps the child, so a channel still open means that m_pid
    // is still ours to kill. After reaping, the number may belong to another process.
    if (m_channel) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void ForkedProcess::Run() {
    char signal = 0;
    // If the child is already gone, MSG_NOSIGNAL turns the SIGPIPE into an error that checked
    // throws.
    checked(send(m_channel.Get(), &signal, 1, MSG_NOSIGNAL), "send");
    if (read(m_channel.Get(), &signal, 1) == 1) {
        return;
    }
    m_channel.Reset();
    int status = 0;
    // A status other than 0 covers both an exit code and death by a signal.
    if (waitpid(m_pid, &status, 0) != m_pid || status != 0) {
        throw std::runtime_error("The forked process failed");
    }
}

UniqueFd Accept(const UniqueFd& listener) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return UniqueFd(
        checked(accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC), "accept"));
}

void Transfer(const UniqueFd& from, const UniqueFd& to, size_t size) {
    // 65000 bytes still fit into one UDP datagram. A TCP transfer of 150000 goes in rounds of at
    // most 65000, each read in full before the next is sent.
    std::vector<char> buffer(std::min<size_t>(size, 65000));
    for (size_t left = size; left > 0;) {
        // One thread serves both ends, so a send that blocked on a full buffer would wait for a
        // reader that never comes. With MSG_DONTWAIT it takes what fits or fails.
        size_t unread = checked(send(from.Get(), buffer.data(), std::min(left, buffer.size()), MSG_DONTWAIT), "send");
        left -= unread;
        while (unread > 0) {
            unread -= checked(recv(to.Get(), buffer.data(), buffer.size(), 0), "recv");
        }
    }
}

std::pair<UniqueFd, UniqueFd> ConnectedPair(int type, const std::string& address, uint16_t port) {
    UniqueFd server = ServerSocket(type, address, port);
    UniqueFd client = ClientSocket(type, address, port);
    if (type == SOCK_STREAM) {
        // The accepted connection replaces the listener, which is thereby closed.
        server = Accept(server);
    } else {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        // UDP has no accept, so the server learns the client's port from the client's own socket
        // and connects back. Only then can it send without naming an address.
        getsockname(client.Get(), reinterpret_cast<sockaddr*>(&peer), &size);
        checked(connect(server.Get(), reinterpret_cast<sockaddr*>(&peer), size), "connect");
    }
    return {std::move(client), std::move(server)};
}

void Exchange(int type, const std::string& address, uint16_t port, size_t request, size_t reply) {
    const auto [client, server] = ConnectedPair(type, address, port);
    Transfer(client, server, request);
    Transfer(server, client, reply);
}

void CurlRuns(size_t runs) {
    constexpr auto kRoundTrip = std::chrono::milliseconds(10); // Without it this would test the machine's load.
    const UniqueFd listener = ServerSocket(SOCK_STREAM, kTestHostIPv4, 80);
    ChildProcess loop(
        {"sh", "-c", "for run in $(seq " + std::to_string(runs) + "); do curl -s --noproxy '*' 192.0.2.2; done"});
    for (size_t run = 0; run < runs; ++run) {
        const UniqueFd connection = Accept(listener);
        char request[1000];
        checked(read(connection.Get(), request, sizeof request), "read");
        std::this_thread::sleep_for(kRoundTrip);
        dprintf(connection.Get(), "HTTP/1.0 204 No Content\r\n\r\n");
    }
    // The shell loop exits with the status of its last curl.
    if (loop.Wait() != 0) {
        throw std::runtime_error("curl failed");
    }
}

void ConnectionBurst(uint16_t port, size_t count) {
    const UniqueFd listener = ServerSocket(SOCK_STREAM, kTestHostIPv4, port);
    for (size_t size = 1; size <= count; ++size) {
        const UniqueFd client = ClientSocket(SOCK_STREAM, kTestHostIPv4, port);
        const UniqueFd accepted = Accept(listener);
        Transfer(client, accepted, size);
        endConnection(accepted);
        endConnection(client);
    }
}

// The server closes first, so that its side waits out the closed connections and the clients' ports stay free.
double MakeConnections(uint64_t count, uint32_t perSecond) {
    constexpr uint64_t kSenders = 4;
    // Each sender has its own listener, so its Accept can only return the client that it has just
    // connected.
    std::vector<UniqueFd> listeners(kSenders);
    std::generate(listeners.begin(), listeners.end(), [] { return ServerSocket(SOCK_STREAM, kTestHostIPv4); });
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> senders;
        for (uint64_t sender = 0; sender < kSenders; ++sender) {
            senders.emplace_back([&, sender] {
                // Lets sleep_until wake within a nanosecond of slack instead of the usual 50
                // microseconds, which would blur high rates. It applies to the calling thread
                // only.
                prctl(PR_SET_TIMERSLACK, 1);
                const uint16_t port = LocalPort(listeners[sender]);
                // The senders interleave the numbers: with a count of 10, sender 1 makes
                // connections 1, 5 and 9, and sender 3 makes 3 and 7.
                for (uint64_t number = sender; number < count; number += kSenders) {
                    if (perSecond > 0) {
                        // Due times count from the common start, so a late connection does not
                        // delay those after it. At 1000 per second, number 3 is due after 3 ms.
                        std::this_thread::sleep_until(start + number * 1000000000ns / perSecond);
                    }
                    const UniqueFd client = ClientSocket(SOCK_STREAM, kTestHostIPv4, port);
                    const UniqueFd accepted = Accept(listeners[sender]);
                    Transfer(client, accepted, 1);
                    endConnection(accepted);
                    endConnection(client);
                }
            });
        }
    }
    // The block above has joined all senders, so the time runs until the last connection has
    // closed.
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
