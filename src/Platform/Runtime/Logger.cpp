#include "Platform/Runtime/Logger.h"

#undef LOG_INFO // <syslog.h> gives these two names to its priorities.
#undef LOG_WARNING

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "Platform/Runtime/Utf8.h"
#include "Platform/System/OwnFiles.h"

namespace {

struct Level {
    const char* name;
    int priority;
};
constexpr std::array<Level, 3> kLevels{{{"INFO", LOG_INFO}, {"WARNING", LOG_WARNING}, {"ERROR", LOG_ERR}}};

std::atomic<bool> g_toSyslog = false;

[[gnu::format(printf, 1, 0)]] std::string formatMessage(const char* format, va_list arguments) {
    va_list measured;
    va_copy(measured, arguments);
    std::string message(std::max(std::vsnprintf(nullptr, 0, format, measured), 0), '\0');
    va_end(measured);
    std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    return message;
}

// All but the C0 and C1 controls, DEL, and the separators of lines and paragraphs, which break a line for a reader of
// Unicode text.
bool standsForItself(char32_t codePoint) {
    return (codePoint >= 0x20 && codePoint < 0x7F) || (codePoint > 0x9F && codePoint != 0x2028 && codePoint != 0x2029);
}

// Process arguments and host names reach the log, and must not be able to forge a line or drive a terminal. What
// would not stand for itself is shown byte by byte as \xNN: a control character, a separator of lines or paragraphs,
// and every byte of an ill-formed UTF-8 sequence, so that the line is valid UTF-8 and still tells the bytes that came.
void appendEscaped(std::string& line, std::string_view message) {
    while (message.ends_with('\n')) {
        message.remove_suffix(1);
    }
    while (!message.empty()) {
        const Utf8Sequence next = FirstUtf8Sequence(message);
        const std::string_view bytes = message.substr(0, next.size);
        if (next.wellFormed && standsForItself(next.codePoint)) {
            line += bytes;
        } else {
            for (const unsigned char byte : bytes) {
                constexpr std::string_view kDigits = "0123456789abcdef";
                line += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
            }
        }
        message.remove_prefix(next.size);
    }
}

std::string_view pathBelowSourceRoot(std::string_view source) {
    constexpr std::string_view kRoot = "src/";
    const size_t root = source.rfind(kRoot);
    return root == std::string_view::npos ? source : source.substr(root + kRoot.size());
}

} // namespace

void ILogger::Initialize(const char* identity, bool toSyslog) {
    if (toSyslog) {
        openlog(identity, LOG_PID, LOG_DAEMON);
    }
    g_toSyslog = toSyslog;
}

// Another user may be able to write to the data directory, and a pipe in the file's place would hold up the start.
void ILogger::InitialiseDebugLogging(const std::string& path) {
    std::string objection;
    const UniqueFd file = OpenOwnFile(path, O_RDONLY, objection);
    if (!objection.empty()) {
        LOG_ERROR("Debug logging stays off: refused, since %s", objection.c_str());
    }
    std::array<char, 4096> text{};
    const ssize_t size = file ? read(file.Get(), text.data(), text.size()) : 0;
    uint32_t mask = 0;
    std::istringstream number(std::string(text.data(), std::max<ssize_t>(size, 0)));
    m_bDebugEnabled = static_cast<bool>(number >> std::setbase(0) >> mask);
    m_uiDebugBitMask = mask;
}

void ILogger::Log(LOGLEVEL level, const char* function, const char* source, int line, const char* format, ...) {
    const int callersErrno = errno;
    va_list arguments;
    va_start(arguments, format);
    const std::string message = formatMessage(format, arguments);
    va_end(arguments);

    std::string text = kLevels[level].name;
    text.append(" ").append(function).append(" (").append(pathBelowSourceRoot(source));
    text.append(":").append(std::to_string(line)).append(") ");
    appendEscaped(text, message);
    if (g_toSyslog) {
        syslog(kLevels[level].priority, "%s", text.c_str());
    }

    // One write, so that lines of different threads never mix.
    text += '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    errno = callersErrno;
}
