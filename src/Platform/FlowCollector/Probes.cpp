#include "Platform/FlowCollector/Probes.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "Platform/FlowCollector/SystemCall.h"

// The compiled programs; see cmake/FlowCollector.cmake.
extern "C" const char kProbesBegin[], kProbesEnd[];

namespace {

// Of libbpf's many lines about a failure, the first names the cause.
thread_local std::string t_firstWarning;

[[gnu::format(printf, 2, 0)]] int keepFirstWarning(libbpf_print_level level, const char* format, va_list arguments) {
    if (level == LIBBPF_WARN && t_firstWarning.empty()) {
        std::array<char, 200> text{};
        std::vsnprintf(text.data(), text.size(), format, arguments);
        t_firstWarning.assign(text.data(), std::strcspn(text.data(), "\n"));
    }
    return 0;
}

// The kernel's type information, libbpf's probes of the kernel's features, the rings' epoll and an iterator's output.
constexpr size_t kDescriptorsBesideMapsAndPrograms = 8;

// libbpf takes a probe of a feature that found no descriptor free for a missing feature, and the load then fails
// with EINVAL, or it tries a step again in another way that fails for another reason: either would hide the lack. So
// the descriptors that the maps, the programs and their links need are made sure of first.
void ensureDescriptors(bpf_object* object) {
    size_t needed = kDescriptorsBesideMapsAndPrograms;
    bpf_map* map = nullptr;
    bpf_object__for_each_map(map, object) {
        ++needed;
    }
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, object) {
        needed += 2;
    }
    int error = 0;
    {
        std::vector<UniqueFd> held;
        while (held.size() < needed && error == 0) {
            held.emplace_back(eventfd(0, EFD_CLOEXEC));
            error = held.back() ? 0 : errno;
        }
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category(),
                                "finding the " + std::to_string(needed) + " descriptors that the programs need");
    }
}

ProbeSettings ownSettings() {
    ProbeSettings settings{};
    const UniqueFd any(Checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket"));
    socklen_t size = sizeof settings.networkNamespace;
    Checked(getsockopt(any.Get(), SOL_SOCKET, SO_NETNS_COOKIE, &settings.networkNamespace, &size), "SO_NETNS_COOKIE");
    struct stat pidNamespace {};
    Checked(stat("/proc/self/ns/pid", &pidNamespace), "/proc/self/ns/pid");
    settings.pidNamespace = pidNamespace.st_ino;
    settings.agentPid = getpid();
    settings.agentUser = geteuid();
    return settings;
}

std::unique_ptr<bpf_object, void (*)(bpf_object*)> load() {
    libbpf_set_print(keepFirstWarning);
    const ProbeSettings settings = ownSettings();
    std::unique_ptr<bpf_object, void (*)(bpf_object*)> object(
        bpf_object__open_mem(kProbesBegin, kProbesEnd - kProbesBegin, nullptr), bpf_object__close);
    Checked(object ? 0 : -1, "opening the programs");
    bpf_map* constants = bpf_object__find_map_by_name(object.get(), ".rodata");
    Checked(bpf_map__set_initial_value(constants, &settings, sizeof settings), "setting the programs up");
    ensureDescriptors(object.get());
    t_firstWarning.clear();
    if (const int error = bpf_object__load(object.get()); error != 0) {
        throw std::system_error(-error, std::generic_category(), "loading the programs (" + t_firstWarning + ")");
    }
    malloc_trim(0); // Loading reads megabytes of the kernel's type information.
    return object;
}

// Only a folder that is missing, or that holds another file system, sends the search on to the next place: any other
// failure, such as the lack of a descriptor, is told as it is.
UniqueFd openCgroupRoot() {
    for (const char* path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        UniqueFd root(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root && errno != ENOENT && errno != ENOTDIR) {
            throw std::system_error(errno, std::generic_category(), std::string("opening ") + path);
        }
        struct statfs system {};
        if (root && fstatfs(root.Get(), &system) != 0) {
            throw std::system_error(errno, std::generic_category(), std::string("looking at ") + path);
        }
        if (root && system.f_type == CGROUP2_SUPER_MAGIC) {
            return root;
        }
    }
    throw std::system_error(ENOENT, std::generic_category(),
                            "looking for cgroup2 at /sys/fs/cgroup and /sys/fs/cgroup/unified");
}

UniqueFd link(const bpf_program* program, int target) {
    const bpf_attach_type type = bpf_program__expected_attach_type(program);
    return UniqueFd(
        Checked(bpf_link_create(bpf_program__fd(program), target, type, nullptr), bpf_program__name(program)));
}

// Runs an iterator. `consume` returns how much it has used of the output so far.
void iterate(const bpf_program* program, const std::function<size_t(ByteView)>& consume) {
    const UniqueFd iterator = link(program, 0);
    const UniqueFd output(Checked(bpf_iter_create(iterator.Get()), "starting an iterator"));
    std::array<uint8_t, 16384> buffer;
    size_t size = 0;
    for (;;) {
        const ssize_t got = read(output.Get(), buffer.data() + size, buffer.size() - size);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue; // The kernel pauses after a million items without output.
        }
        if (Checked(got, "running an iterator") == 0) {
            return;
        }
        const size_t used = consume({buffer.data(), size + got});
        size += got - used;
        std::memmove(buffer.data(), buffer.data() + used, size);
    }
}

std::optional<UdpFlow> foundFlow(int result, const UdpFlow& flow) {
    if (result == -ENOENT) {
        return std::nullopt;
    }
    Checked(result, "reading the UDP table");
    return flow;
}

} // namespace

EventRing::EventRing(int map) : m_map(map), m_ring(ring_buffer__new(map, onEvent, this, nullptr), ring_buffer__free) {
    Checked(m_ring ? 0 : -1, "mapping a ring");
}

size_t EventRing::Read(const Handler& handler) {
    m_handler = &handler;
    m_handled = 0;
    ring_buffer__consume(m_ring.get());
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
    return m_handled;
}

// A negative result makes libbpf stop after this event.
int EventRing::onEvent(void* self, void* data, size_t size) {
    auto& ring = *static_cast<EventRing*>(self);
    try {
        (*ring.m_handler)({static_cast<const uint8_t*>(data), size});
    } catch (...) {
        ring.m_failure = std::current_exception();
        return -1;
    }
    return ++ring.m_handled < kMostPerRead ? 0 : -1;
}

Probes::Probes()
    : m_object(load()),
      m_notices(map("notices")),
      m_events(map("events")),
      m_udpFlows(map("udpFlows")),
      m_lostFlows(map("lostFlows")),
      m_feed(map("feed")),
      m_refusedDatagrams(map("refusedDatagrams")),
      m_udpFlowsRefused(map("udpFlowsRefused")),
      m_giveBackUdpShare(bpf_program__fd(program("giveBackUdpShare"))) {}

void Probes::Attach() {
    if (!m_hooks.empty()) {
        return;
    }
    const UniqueFd root = openCgroupRoot();
    std::vector<UniqueFd> hooks;
    bpf_program* hook = nullptr;
    bpf_object__for_each_program(hook, m_object.get()) {
        if (bpf_program__type(hook) != BPF_PROG_TYPE_TRACING && bpf_program__type(hook) != BPF_PROG_TYPE_SYSCALL) {
            hooks.push_back(link(hook, root.Get()));
        }
    }
    for (const char* pass : {"findHolders", "adoptListeners", "adoptUdpSockets"}) {
        iterate(program(pass), [](ByteView output) { return output.size(); });
    }
    m_hooks = std::move(hooks);
}

void Probes::ListTcpFlows(const std::function<void(const Flow&, std::string_view)>& visit) const {
    iterate(program("listConnections"), [&](ByteView output) {
        ByteReader in(output);
        for (;;) {
            const size_t used = output.size() - in.Rest().size();
            Flow flow{};
            ReadStruct(in, flow);
            const ByteView names = in.Take(flow.namesSize);
            if (!in.Ok()) {
                return used;
            }
            visit(flow, AsText(names));
        }
    });
}

std::optional<Flow> Probes::FindUdpFlow(const FlowKey& key) const {
    UdpFlow flow{};
    const std::optional<UdpFlow> found = foundFlow(bpf_map_lookup_elem(m_udpFlows, &key, &flow), flow);
    return found ? std::optional(found->flow) : std::nullopt;
}

std::optional<Flow> Probes::TakeUdpFlow(const FlowKey& key) {
    UdpFlow flow{};
    const std::optional<UdpFlow> found = foundFlow(bpf_map_lookup_and_delete_elem(m_udpFlows, &key, &flow), flow);
    if (!found) {
        return std::nullopt;
    }
    if (found->share.user >= kFirstOrdinaryUser) {
        UdpShare share = found->share;
        bpf_test_run_opts run{};
        run.sz = sizeof run;
        run.ctx_in = &share;
        run.ctx_size_in = sizeof share;
        Checked(bpf_prog_test_run_opts(m_giveBackUdpShare, &run), "giving back a share of the UDP table");
    }
    return found->flow;
}

void Probes::GuardFeed(const FeedEndpoint& endpoint) {
    const uint32_t first = 0;
    Checked(bpf_map_update_elem(m_feed, &first, &endpoint, BPF_ANY), "guarding the feed");
}

uint64_t Probes::TakeLostFlows() {
    return takeGrowth(m_lostFlows, m_lostSoFar, "reading the count of lost flows");
}

uint64_t Probes::TakeRefusedDatagrams() {
    return takeGrowth(m_refusedDatagrams, m_refusedSoFar, "reading the count of refused datagrams");
}

uint64_t Probes::TakeRefusedUdpFlows() {
    const uint32_t all = kAllUsers;
    uint64_t total = 0;
    const int result = bpf_map_lookup_elem(m_udpFlowsRefused, &all, &total);
    if (result != -ENOENT) {
        Checked(result, "reading the count of refused UDP flows");
    }
    return total - std::exchange(m_refusedOfUser[all], total);
}

std::map<uint32_t, uint64_t> Probes::TakeRefusedUdpFlowsByUser() {
    std::map<uint32_t, uint64_t> growth;
    uint32_t user = 0;
    for (const void* previous = nullptr; bpf_map_get_next_key(m_udpFlowsRefused, previous, &user) == 0;
         previous = &user) {
        uint64_t total = 0;
        if (user != static_cast<uint32_t>(kAllUsers) && bpf_map_lookup_elem(m_udpFlowsRefused, &user, &total) == 0) {
            if (const uint64_t more = total - std::exchange(m_refusedOfUser[user], total); more > 0) {
                growth.emplace(user, more);
            }
        }
    }
    return growth;
}

uint64_t Probes::takeGrowth(int counter, uint64_t& soFar, const char* reading) const {
    const uint32_t first = 0;
    uint64_t total = 0;
    Checked(bpf_map_lookup_elem(counter, &first, &total), reading);
    return total - std::exchange(soFar, total);
}

const bpf_program* Probes::program(const char* name) const {
    return bpf_object__find_program_by_name(m_object.get(), name);
}

int Probes::map(const char* name) const {
    return bpf_object__find_map_fd_by_name(m_object.get(), name);
}
