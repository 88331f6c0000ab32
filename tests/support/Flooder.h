#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Platform/Runtime/ByteStream.h"

// Another user's program that sends one datagram to the daemon's port again and again, as fast as one core can, from
// one socket, until it has tried `count` times or `limit` has passed. Its socket is made, unbound, by the time the
// constructor returns, and it is sending by then unless it waits for Start. It ends with the object. Any thread.
class Flooder {
public:
    enum Begin { kAtOnce, kOnStart };

    Flooder(uid_t user, ByteView datagram, uint64_t count, std::chrono::seconds limit, Begin begin = kAtOnce);
    ~Flooder();

    // Returns once it is sending; `limit` counts from here.
    void Start();

    uint64_t Attempts() const { return m_counts->attempts; }
    // Of those, how many the kernel refused to carry.
    uint64_t Refused() const { return m_counts->refused; }
    bool Running() const;

    // Ends it between two attempts, so that the counts stand still and agree with the kernel's.
    void Stop();

private:
    // Shared with the forked child.
    struct Counts {
        std::atomic<uint64_t> attempts;
        std::atomic<uint64_t> refused;
        std::atomic<bool> stop;
        std::atomic<bool> ready; // The socket is made.
        std::atomic<bool> go;
    };

    std::unique_ptr<Counts, void (*)(Counts*)> m_counts;
    pid_t m_pid = 0;
};
