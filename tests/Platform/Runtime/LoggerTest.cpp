#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "Platform/Runtime/Logger.h"
#include "support/Files.h"
#include "support/Log.h"

namespace {

TEST(Logger, WritesOneLineThatItsMessageCannotBreak) {
    LogCapture log;
    const std::string longText(100'000, 'x');
    ILogger::Log(LOGLEVEL_WARNING, "Run", "/home/src/project/src/Agent/A.cpp", 7, "%s|%s\n",
                 "a\nERROR forged\r\x1b[2J\x7f %n \u00fc", longText.c_str());
    EXPECT_EQ(log.Text(),
              "WARNING Run (Agent/A.cpp:7) a\\x0aERROR forged\\x0d\\x1b[2J\\x7f %n \u00fc|" + longText + "\n");
}

// C1 controls can drive a terminal as C0 ones do, and the separators end a line for a reader of Unicode text. Bytes of
// ill-formed UTF-8 are escaped too, so that every line is valid UTF-8.
TEST(Logger, EscapesEveryControlSeparatorAndIllFormedByteAndKeepsOtherCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"\t\x1b\x7f", "\\x09\\x1b\\x7f"},
        {"\xC2\x80 \xC2\x85 \xC2\x9B \xC2\x9F", "\\xc2\\x80 \\xc2\\x85 \\xc2\\x9b \\xc2\\x9f"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\\xe2\\x80\\xa8|\\xe2\\x80\\xa9"},
        {"\x85\x9B", "\\x85\\x9b"},
        {"caf\xE9", "caf\\xe9"},
        {"\xC0\x8A", "\\xc0\\x8a"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xE2\x82z", "\\xe2\\x82z"},
        {"\xC2\xA0\xC3\xBC \xE2\x80\xA7\xE2\x80\xAA \xEF\xBF\xBD \xF0\x9F\x98\x80",
         "\xC2\xA0\xC3\xBC \xE2\x80\xA7\xE2\x80\xAA \xEF\xBF\xBD \xF0\x9F\x98\x80"},
    };
    for (const auto& [message, expected] : cases) {
        const LogCapture log;
        ILogger::Log(LOGLEVEL_INFO, "Run", "A.cpp", 7, "%s", message.c_str());
        EXPECT_EQ(log.Text(), "INFO Run (A.cpp:7) " + expected + "\n") << testing::PrintToString(message);
    }
}

TEST(Logger, LeavesErrnoAloneEvenWhenItCannotWrite) {
    const LogCapture log;
    close(STDERR_FILENO);
    errno = EDOM;
    LOG_ERROR("lost");
    EXPECT_EQ(errno, EDOM);
}

TEST(Logger, DebugLinesFollowTheMaskFile) {
    const std::string path = ScratchPath("pyx_dbg.conf");
    const std::pair<const char*, std::string> cases[] = {
        {"1", "E"}, {" 12\n", "TC"}, {"0x9", "EC"}, {"0", ""}, {"verbose", ""}, {"", ""}, {"13", "ETC"}, {nullptr, ""},
    };
    for (const auto& [contents, expected] : cases) {
        contents != nullptr ? WriteFile(path, contents) : void(unlink(path.c_str()));
        ILogger::InitialiseDebugLogging(path);
        const LogCapture log;
        LOG_DEBUG(DEBUG_EXPORTER, LOGLEVEL_INFO, "<E>");
        LOG_DEBUG(DEBUG_TRUST, LOGLEVEL_INFO, "<T>");
        LOG_DEBUG(DEBUG_CACHE, LOGLEVEL_WARNING, "<C>");
        std::string seen;
        for (const std::string area : {"E", "T", "C"}) {
            seen += log.Has("<" + area + ">") ? area : "";
        }
        EXPECT_EQ(seen, expected) << (contents != nullptr ? contents : "no file");
    }
}

TEST(Logger, ReachesSyslogUnderItsIdentityAndPriority) {
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, nullptr), 0);
    const UniqueFd syslog(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_un address{AF_UNIX, "/dev/log"};
    ASSERT_EQ(bind(syslog.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const LogCapture log;
    LOG_ERROR("before it is initialised");
    ILogger::Initialize("kwl_pyxagent", true);
    const std::string tag = " kwl_pyxagent[" + std::to_string(getpid()) + "]: ";
    for (const auto& [level, priority] :
         {std::pair{LOGLEVEL_INFO, "<30>"}, {LOGLEVEL_WARNING, "<28>"}, {LOGLEVEL_ERROR, "<27>"}}) {
        ILogger::Log(level, "Run", "A.cpp", 7, "%s", "100%s\tsure");
        std::string line(1024, '\0');
        line.resize(std::max<ssize_t>(recv(syslog.Get(), line.data(), line.size(), 0), 0));
        EXPECT_TRUE(line.starts_with(priority) && line.ends_with(" Run (A.cpp:7) 100%s\\x09sure")) << line;
        EXPECT_NE(line.find(tag), std::string::npos) << line;
    }
    EXPECT_EQ(log.Count("sure"), 3U);
    ILogger::Initialize("kwl_pyxagent", false);
    umount2("/dev", MNT_DETACH);
}

} // namespace
