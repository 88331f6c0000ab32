#include "Common/unix/ShellUtils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <sstream>

#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Owned.h"
#include "Platform/Runtime/Utils.h"
#include "Platform/System/OwnFiles.h"

namespace {

using Lines = std::vector<std::string>;

// We run as root in a directory that others may be able to write to. A link planted under this name must not make us
// empty the file that it leads to, which is why the shell is given the open file and not its name.
UniqueFd openErrorFile() {
    std::string objection;
    UniqueFd file = OpenOwnFile("UTCmdError", O_RDWR | O_CREAT | O_NOFOLLOW, objection, 0600);
    if (!objection.empty()) {
        LOG_ERROR("The command is not run: refused, since %s", objection.c_str());
    }
    return file && ftruncate(file.Get(), 0) == 0 ? std::move(file) : UniqueFd();
}

// The environment is fixed: it decides which programs run, and how they print.
std::optional<pid_t> startShell(const std::string& command, const UniqueFd& output, const UniqueFd& errors) {
    const std::array<const char*, 4> arguments{"sh", "-c", command.c_str(), nullptr};
    const std::array<const char*, 3> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", nullptr};
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    const Owned<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> owner(&actions);
    pid_t shell = 0;
    const bool started = posix_spawn_file_actions_adddup2(&actions, output.Get(), STDOUT_FILENO) == 0 &&
                         posix_spawn_file_actions_adddup2(&actions, errors.Get(), STDERR_FILENO) == 0 &&
                         posix_spawn(&shell, "/bin/sh", &actions, nullptr, const_cast<char**>(arguments.data()),
                                     const_cast<char**>(environment.data())) == 0;
    return started ? std::optional(shell) : std::nullopt;
}

// Whether there was anything to read.
bool appendPieces(const UniqueFd& file, Lines& pieces) {
    constexpr size_t kMaxPiece = 255;
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t count = 0; (count = TEMP_FAILURE_RETRY(read(file.Get(), buffer.data(), buffer.size()))) > 0;) {
        text.append(buffer.data(), count);
    }
    for (std::string_view rest = text; !rest.empty(); rest.remove_prefix(pieces.back().size())) {
        pieces.emplace_back(rest.substr(0, std::min(rest.substr(0, kMaxPiece).find('\n'), kMaxPiece - 1) + 1));
    }
    return !text.empty();
}

// The output as whole lines, however long, without the blanks and line ends at their ends.
std::optional<Lines> outputOf(const std::string& command) {
    Lines pieces;
    Lines errors;
    if (ShellUtils::RunShellCommand(command, pieces, errors) != LV_SUCCESS) {
        return std::nullopt;
    }
    std::stringstream text;
    for (const std::string& piece : pieces) {
        text << piece;
    }
    Lines lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line.substr(0, line.find_last_not_of("\r ") + 1));
    }
    return lines;
}

std::optional<std::string> lineOf(const std::string& command, size_t index) {
    const std::optional<Lines> lines = outputOf(command);
    return lines && index < lines->size() ? std::optional((*lines)[index]) : std::nullopt;
}

// One word for the shell, whatever the text holds.
std::string shellWord(std::string_view text) {
    std::string word = "'";
    for (const char character : text) {
        word += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return word + "'";
}

LV_STATUSCODE userFrom(const std::string& command, std::string& user) {
    std::string host;
    ShellUtils::GetShortHostName(host);
    const std::optional<Lines> lines = outputOf(command);
    if (!lines) {
        return LV_FAILURE;
    }
    user = host + "\\" + (lines->empty() ? "" : lines->front());
    return LV_SUCCESS;
}

} // namespace

namespace ShellUtils {

LV_STATUSCODE RunShellCommand(const std::string& command, Lines& output, Lines& errors) {
    const UniqueFd errorFile = openErrorFile();
    std::array<int, 2> ends{};
    if (!errorFile || pipe2(ends.data(), O_CLOEXEC) != 0) {
        return LV_FAILURE;
    }
    const UniqueFd fromShell(ends[0]);
    const std::optional<pid_t> shell = startShell(command, UniqueFd(ends[1]), errorFile);
    if (!shell) {
        return LV_FAILURE;
    }
    appendPieces(fromShell, output);
    // A command can close its output and complain later.
    TEMP_FAILURE_RETRY(waitpid(*shell, nullptr, 0));
    lseek(errorFile.Get(), 0, SEEK_SET);
    return appendPieces(errorFile, errors) ? LV_FAILURE : LV_SUCCESS;
}

// In lsof's columns a path with blanks cannot be told from the rest, so it is asked for the name as a field.
LV_STATUSCODE GetProcessPath(uint32_t pid, std::string& path) {
    const std::optional<std::string> line =
        lineOf("/usr/*bin/lsof -p " + std::to_string(pid) + " -w -a -d txt -F n | sed -n 's/^n//p'", 0);
    if (!line) {
        return LV_FAILURE;
    }
    path = *line;
    return LV_SUCCESS;
}

LV_STATUSCODE GetCurrentProcessPath(uint32_t& pid, std::string& path) {
    pid = getpid();
    return GetProcessPath(pid, path);
}

LV_STATUSCODE GetProcessArguments(uint32_t pid, std::string& arguments) {
    const std::optional<std::string> name = lineOf("ps -o comm -p " + std::to_string(pid), 1);
    const std::optional<std::string> line = name ? lineOf("ps -o args -p " + std::to_string(pid), 1) : std::nullopt;
    if (!name || !line) {
        return LV_FAILURE;
    }
    arguments = *line;
    // The kernel keeps only the start of a long name, so the arguments begin after the next blank.
    if (const size_t start = line->find(*name); start != std::string::npos && !name->empty()) {
        const size_t blank = line->find(' ', start + name->size());
        arguments.erase(0, blank == std::string::npos ? blank : blank + 1);
    }
    return LV_SUCCESS;
}

LV_STATUSCODE GetProcessIdByName(std::string_view name, uint32_t& pid) {
    for (const std::string& line : outputOf("ps -e").value_or(Lines())) {
        uint32_t firstColumn = 0;
        if (line.find(name) != std::string::npos && std::istringstream(line) >> firstColumn) {
            pid = firstColumn;
            return LV_SUCCESS;
        }
    }
    return LV_FAILURE;
}

// On standard input, the name can be no option to the tool and cannot change the form of its answer.
LV_STATUSCODE GetFileSHA256(std::string_view path, std::string& digest) {
    constexpr size_t kDigits = 64;
    const std::optional<std::string> line = lineOf("shasum -a 256 <" + shellWord(path), 0);
    if (!line || line->size() < kDigits) {
        return LV_FAILURE;
    }
    digest = line->substr(0, kDigits);
    return LV_SUCCESS;
}

std::string ToHexString(std::string_view bytes) {
    return LVRuntime::Utils::EncodeToHex(bytes);
}

LV_STATUSCODE GetShortHostName(std::string& name) {
    const std::optional<Lines> lines = outputOf("hostname -s");
    name = lines && !lines->empty() ? lines->front() : "";
    return lines ? LV_SUCCESS : LV_FAILURE;
}

LV_STATUSCODE GetProcessUser(uint32_t pid, std::string& user) {
    return userFrom("ps -o user= -p" + std::to_string(pid), user);
}

LV_STATUSCODE GetConsoleUser(std::string& user) {
    return userFrom("who | awk 'NR==1{print $1}'", user);
}

} // namespace ShellUtils
