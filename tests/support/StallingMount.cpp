#include "support/StallingMount.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Platform/System/UniqueFd.h"
#include "support/Process.h"

namespace {

constexpr uint64_t kRootNode = FUSE_ROOT_ID;
constexpr uint32_t kMaxWrite = 64 * 1024;
constexpr size_t kMaxHeldRequests = 1024;

// The server's side; after the fork it makes only system calls, since the test's other threads may hold the
// allocator's locks. All it needs is laid out before.
class Server {
public:
    Server(int device, const std::vector<StallingMount::File>& files, const std::vector<uint32_t>& stalled,
           std::chrono::seconds stall, uid_t user)
        : m_device(device), m_files(files), m_stalled(stalled), m_stallEnds(Clock::now() + stall), m_user(user) {}

    [[noreturn]] void Serve() {
        for (;;) {
            answerDue();
            pollfd ready{m_device, POLLIN, 0};
            if (poll(&ready, 1, nextDueInMilliseconds()) < 0 && errno != EINTR) {
                _exit(1);
            }
            if ((ready.revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t length = read(m_device, m_request.data(), m_request.size());
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) {
                    continue;
                }
                _exit(errno == ENODEV ? 0 : 1); // ENODEV: unmounted.
            }
            if (static_cast<size_t>(length) < sizeof(fuse_in_header)) {
                continue;
            }
            fuse_in_header header;
            std::memcpy(&header, m_request.data(), sizeof header);
            if (((header.uid != m_user && held(header.opcode)) || trapped(header)) && Clock::now() < m_stallEnds) {
                if (m_held == kMaxHeldRequests) {
                    continue;
                }
                Held& request = m_holding[m_held++];
                request.due = m_stallEnds;
                std::memcpy(request.bytes.data(), m_request.data(), std::min<size_t>(length, request.bytes.size()));
                continue;
            }
            handle(m_request.data(), length);
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Nothing of what is held needs more than this: a read has no data, a lookup a short name.
    struct Held {
        Clock::time_point due;
        std::array<uint8_t, 512> bytes;
    };

    bool held(uint32_t opcode) const {
        return std::find(m_stalled.begin(), m_stalled.end(), opcode) != m_stalled.end();
    }

    bool trapped(const fuse_in_header& header) const {
        return header.opcode == FUSE_READ && header.nodeid >= 2 && header.nodeid - 2 < m_files.size() &&
               m_files[header.nodeid - 2].stallsEveryone;
    }

    void answerDue() {
        const auto now = Clock::now();
        for (size_t index = 0; index < m_held;) {
            if (m_holding[index].due > now) {
                ++index;
                continue;
            }
            const Held request = m_holding[index];
            m_holding[index] = m_holding[--m_held];
            handle(request.bytes.data(), request.bytes.size());
        }
    }

    int nextDueInMilliseconds() const {
        if (m_held == 0) {
            return -1;
        }
        auto due = m_holding[0].due;
        for (size_t index = 1; index < m_held; ++index) {
            due = std::min(due, m_holding[index].due);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
    }

    void handle(const uint8_t* bytes, size_t length) {
        fuse_in_header header;
        std::memcpy(&header, bytes, sizeof header);
        const uint8_t* in = bytes + sizeof header;
        switch (header.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            std::memcpy(&init, in, std::min(sizeof init, length - sizeof header));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.flags = FUSE_ASYNC_READ;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = kMaxWrite;
            out.time_gran = 1;
            reply(header.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_LOOKUP: {
            const char* name = reinterpret_cast<const char*>(in);
            for (size_t index = 0; header.nodeid == kRootNode && index < m_files.size(); ++index) {
                if (m_files[index].name == name) {
                    fuse_entry_out out{};
                    out.nodeid = index + 2;
                    out.generation = 1;
                    fillAttributes(out.nodeid, out.attr);
                    reply(header.unique, 0, &out, sizeof out);
                    return;
                }
            }
            reply(header.unique, -ENOENT, nullptr, 0);
            return;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            fillAttributes(header.nodeid, out.attr);
            reply(header.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            reply(header.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_READ: {
            fuse_read_in read{};
            std::memcpy(&read, in, sizeof read);
            const std::string* contents = fileOf(header.nodeid);
            if (!contents) {
                reply(header.unique, -EIO, nullptr, 0);
                return;
            }
            const size_t offset = std::min<size_t>(read.offset, contents->size());
            const size_t size = std::min<size_t>(read.size, contents->size() - offset);
            reply(header.unique, 0, contents->data() + offset, size);
            return;
        }
        case FUSE_READDIR:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            reply(header.unique, 0, nullptr, 0);
            return;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.namelen = 255;
            reply(header.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return; // Answered by nobody: an interrupted request that is held stays held.
        default:
            reply(header.unique, -ENOSYS, nullptr, 0);
            return;
        }
    }

    const std::string* fileOf(uint64_t node) const {
        return node >= 2 && node - 2 < m_files.size() ? &m_files[node - 2].contents : nullptr;
    }

    // Attributes and names are valid for no time at all, so that every lookup and stat asks the server.
    void fillAttributes(uint64_t node, fuse_attr& attributes) const {
        attributes.ino = node;
        attributes.nlink = 1;
        attributes.uid = m_user;
        attributes.gid = m_user;
        attributes.blksize = 4096;
        if (const std::string* contents = fileOf(node)) {
            attributes.mode = S_IFREG | 0755;
            attributes.size = contents->size();
            attributes.blocks = (contents->size() + 511) / 512;
        } else {
            attributes.mode = S_IFDIR | 0755;
        }
    }

    void reply(uint64_t unique, int error, const void* data, size_t size) {
        fuse_out_header header{static_cast<uint32_t>(sizeof(fuse_out_header) + size), error, unique};
        iovec parts[] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
        (void)writev(m_device, parts, size > 0 ? 2 : 1);
    }

    const int m_device;
    const std::vector<StallingMount::File>& m_files;
    const std::vector<uint32_t>& m_stalled;
    const Clock::time_point m_stallEnds;
    const uid_t m_user;
    std::array<uint8_t, kMaxWrite + 4096> m_request{};
    std::array<Held, kMaxHeldRequests> m_holding{};
    size_t m_held = 0;
};

} // namespace

StallingMount::StallingMount(const std::string& folder, std::vector<File> files, std::vector<uint32_t> stalled,
                             std::chrono::seconds stall, uid_t user)
    : m_folder(folder) {
    UniqueFd device(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    const std::string options = "fd=" + std::to_string(device.Get()) +
                                ",rootmode=40000,user_id=" + std::to_string(user) +
                                ",group_id=" + std::to_string(user) + ",allow_other";
    if (!device || mount("stalling", folder.c_str(), "fuse.stalling", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw std::runtime_error("Cannot mount FUSE at " + folder + ": " + std::strerror(errno));
    }
    // Copied into the child, which finds them where the parent had them.
    const auto server = std::make_unique<Server>(device.Get(), files, stalled, stall, user);
    const pid_t parent = getpid();
    m_server = fork();
    if (m_server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || !BecomeUser(user)) {
            _exit(1);
        }
        server->Serve();
    }
    if (m_server < 0) {
        umount2(folder.c_str(), MNT_DETACH);
        throw std::runtime_error("Cannot start the FUSE server");
    }
}

StallingMount::~StallingMount() {
    // With its last descriptor of the device, the kernel ends the connection and fails whatever still waits.
    kill(m_server, SIGKILL);
    waitpid(m_server, nullptr, 0);
    umount2(m_folder.c_str(), MNT_DETACH);
}
