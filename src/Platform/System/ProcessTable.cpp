#include "Platform/System/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <climits>
#include <string_view>

#include "Platform/Runtime/Owned.h"
#include "Platform/System/KernelFiles.h"
#include "Platform/System/UniqueFd.h"

namespace {

std::string pathOf(uint32_t pid, std::string_view entry) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

std::optional<std::string> readEntry(uint32_t pid, std::string_view entry) {
    const UniqueFd file(open(pathOf(pid, entry).c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    std::array<char, 4096> block;
    ssize_t count = -1;
    while (file && (count = TEMP_FAILURE_RETRY(read(file.Get(), block.data(), block.size()))) > 0) {
        text.append(block.data(), count);
    }
    return count == 0 ? std::optional(std::move(text)) : std::nullopt;
}

// As the kernel gives it, with " (deleted)" after the path of a file that has been removed or replaced since: without
// the mark, the path would name whatever is there now.
std::optional<std::string> linkTarget(const std::string& link) {
    std::array<char, PATH_MAX> buffer;
    const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string(buffer.data(), length);
}

// The number that follows the `count`th separator after `position`.
template <typename Number>
std::optional<Number> numberAfter(std::string_view text, size_t position, char separator, int count) {
    for (; count > 0 && position != std::string_view::npos; --count) {
        position = text.find(separator, position + 1);
    }
    Number number = 0;
    if (position == std::string_view::npos ||
        std::from_chars(text.data() + position + 1, text.data() + text.size(), number).ec != std::errc()) {
        return std::nullopt;
    }
    return number;
}

// The number in the given column, counted from 1, of the tab-separated line that begins with `label`.
std::optional<uint32_t> statusNumber(std::string_view status, std::string_view label, int column) {
    return numberAfter<uint32_t>(status, status.find(label), '\t', column);
}

} // namespace

namespace ProcessTable {

// A process chooses its own name, but in "status" the kernel escapes line ends, so a name cannot pose as a field.
std::optional<Entry> FindEntry(uint32_t pid) {
    const std::string status = readEntry(pid, "status").value_or("");
    const auto parentPid = statusNumber(status, "\nPPid:", 1);
    const auto effectiveUser = statusNumber(status, "\nUid:", 2);
    if (!parentPid || !effectiveUser) {
        return std::nullopt;
    }
    return Entry{*parentPid, *effectiveUser};
}

// In "stat" the name is given as it is, blanks and parentheses included, but it is the only field that can hold those.
std::optional<uint64_t> StartTime(uint32_t pid) {
    constexpr int kFieldsFromNameToStartTime = 20; // The name is the second field, the start time the 22nd.
    const std::string stat = readEntry(pid, "stat").value_or("");
    return numberAfter<uint64_t>(stat, stat.rfind(')'), ' ', kFieldsFromNameToStartTime);
}

std::optional<Listing> FindListing(uint32_t pid) {
    struct stat status {};
    if (stat(pathOf(pid, "").c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Listing{status.st_dev, status.st_ino,
                   static_cast<uint64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

std::optional<std::string> ExecutablePath(uint32_t pid) {
    return linkTarget(pathOf(pid, "exe"));
}

std::optional<std::pair<dev_t, ino_t>> Executable(uint32_t pid) {
    return KernelFiles::Identify(pathOf(pid, "exe").c_str());
}

std::optional<std::string> CommandLine(uint32_t pid) {
    std::optional<std::string> line = readEntry(pid, "cmdline");
    // It reads as empty once the process has given up its memory.
    return line && !line->empty() ? std::move(line) : std::nullopt;
}

std::optional<std::vector<std::string>> OpenFiles(uint32_t pid) {
    const std::string folder = pathOf(pid, "fd/");
    const Owned<DIR, closedir> descriptors(opendir(folder.c_str()));
    if (!descriptors) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    while (const dirent* descriptor = readdir(descriptors.get())) {
        if (auto path = linkTarget(folder + descriptor->d_name); path && path->starts_with('/')) {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

} // namespace ProcessTable
