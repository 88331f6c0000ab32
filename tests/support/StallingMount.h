#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A FUSE file system of another user, mounted with allow_other as `user_allow_other` lets a user do, whose server
// answers its own user at once and makes every other user wait for some requests. The server speaks the kernel's
// protocol itself, in a child that runs as the user; the mount is the user's for the kernel. Destroying it ends the
// server, which ends the connection and every request that still waits, and then unmounts. Throws when it fails.
class StallingMount {
public:
    struct File {
        std::string name;
        std::string contents;
        bool stallsEveryone = false; // Its reads keep the user waiting too, as a trap for their own processes.
    };

    // `stalled` are the FUSE opcodes that keep other users waiting, until `stall` has passed; from then on the server
    // answers all at once.
    StallingMount(const std::string& folder, std::vector<File> files, std::vector<uint32_t> stalled,
                  std::chrono::seconds stall, uid_t user);
    ~StallingMount();

    StallingMount(const StallingMount&) = delete;
    StallingMount& operator=(const StallingMount&) = delete;

private:
    std::string m_folder;
    pid_t m_server = 0;
};
