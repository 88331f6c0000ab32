#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Process.h"

namespace {

TEST(Install, LaysDownAServiceThatStartsWithTheExampleProfile) {
    std::filesystem::remove_all("/opt/kavex/wardline");
    Shell("DESTDIR=" + ScratchPath("stage") + " cmake --install '" + BuildPath("") + "'");
    Shell("cp -a " + ScratchPath("stage/opt/kavex/wardline") + " /opt/kavex");
    EXPECT_EQ(Shell("systemd-analyze verify " + ScratchPath("stage/usr/local/lib/systemd/system/lvpyxagent.service")),
              "");
    EXPECT_TRUE(std::filesystem::exists("/opt/kavex/wardline/share/ipfix-elements.xml"));

    ChildProcess daemon({"/opt/kavex/wardline/bin/lvpyxagent"});
    ASSERT_TRUE(daemon.Output().WaitFor("Profile monitor started."));
    EXPECT_EQ(std::filesystem::status(kDataDirectory).permissions(), std::filesystem::perms::owner_all);
    ReplaceFile(kProfilePath, ReadFile("/opt/kavex/wardline/share/PYX_ServiceProfile.example.xml"));
    EXPECT_TRUE(daemon.Output().WaitFor("Success: EnableAppFlow"));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
}

} // namespace
