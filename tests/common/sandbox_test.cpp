#include "common/sandbox.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/un.h>

#include "common/command.h"
#include "tests/support/sandbox_fixture.h"

namespace {

TEST(SandboxPaths, UnsetRootLeavesPathsAlone) {
    unsetenv("APPLIANCE_ROOT");
    EXPECT_EQ(appliance::sandbox_path("/tmp/cmd_daemon"), "/tmp/cmd_daemon");
    EXPECT_EQ(appliance::sandbox_command("cp /mnt/bin/back/snmpd /mnt/bin/snmpd"),
              "cp /mnt/bin/back/snmpd /mnt/bin/snmpd");
    setenv("APPLIANCE_ROOT", "", 1);
    EXPECT_EQ(appliance::sandbox_path("/sbin/reboot"), "/sbin/reboot");
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxPaths, RootPrefixesFixedPaths) {
    setenv("APPLIANCE_ROOT", "/tmp/apX/", 1);
    EXPECT_EQ(appliance::sandbox_root(), "/tmp/apX");
    EXPECT_EQ(appliance::sandbox_path("/tmp/cmd_daemon"), "/tmp/apX/tmp/cmd_daemon");
    EXPECT_EQ(appliance::sandbox_path("/dev/smi_bus"), "/tmp/apX/dev/smi_bus");
    EXPECT_EQ(appliance::sandbox_path("/dev/null"), "/dev/null");
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxCommands, MapsPathWordsOnly) {
    setenv("APPLIANCE_ROOT", "/tmp/apX", 1);
    const std::string prefix =
        "PATH='/tmp/apX/bin:/tmp/apX/sbin:/tmp/apX/usr/bin:/tmp/apX/usr/sbin'; export PATH; ";
    const struct {
        const char* line;
        const char* mapped;
    } cases[] = {
        {"/sbin/reboot", "/tmp/apX/sbin/reboot"},
        {"cp /mnt/bin/back/snmpd /mnt/bin/snmpd", "cp /tmp/apX/mnt/bin/back/snmpd /tmp/apX/mnt/bin/snmpd"},
        {"killall svcguard", "killall svcguard"},
        {"/mnt/bin/snmpd >/dev/null 2>&1 &", "/tmp/apX/mnt/bin/snmpd >/dev/null 2>&1 &"},
        {"rm -rf /mnt/db/*", "rm -rf /tmp/apX/mnt/db/*"},
        {"sed -i 's/^nms__ip.*/nms__ip 1.2.3.4/' /mnt/rc.sh",
         "sed -i 's/^nms__ip.*/nms__ip 1.2.3.4/' /tmp/apX/mnt/rc.sh"},
        {"/bin/ps -ef", "/tmp/apX/bin/ps -ef"},
        {"cat /mnting /proc/x", "cat /mnting /proc/x"},
        {"x=\"/etc/default/a\"", "x=\"/tmp/apX/etc/default/a\""},
        {"/tmp", "/tmp/apX/tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(appliance::sandbox_command(c.line), prefix + c.mapped) << c.line;
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxSockets, TooLongPathIsAnErrorNotAnOverflow) {
    sockaddr_un sa;
    setenv("APPLIANCE_ROOT", "/tmp/apX", 1);
    ASSERT_EQ(appliance::sandbox_socket_address("/tmp/cmd_daemon", sa), 0);
    EXPECT_STREQ(sa.sun_path, "/tmp/apX/tmp/cmd_daemon");
    std::string root = "/tmp/" + std::string(sizeof sa.sun_path, 'r');
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    EXPECT_EQ(appliance::sandbox_socket_address("/tmp/cmd_daemon", sa), -1);
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxCommands, RunnerFindsToolsOnlyInsideTheSandbox) {
    testing_support::Sandbox box;
    box.stub("/sbin/reboot");
    box.stub("/bin/killall");
    appliance::run_command("/sbin/reboot");
    appliance::run_command("killall -9 ntpd");
    EXPECT_EQ(box.stub_log(), "/sbin/reboot \n/bin/killall -9 ntpd\n");
    // A tool the sandbox lacks fails as a missing command does, never reaching the machine's own.
    int st = appliance::run_command("sed -n p /dev/null");
    EXPECT_NE(st, 0);
}

TEST(SandboxCommands, ReadsCommandOutput) {
    testing_support::Sandbox box;
    box.write("/bin/ps", "#!/bin/sh\necho header\necho line\n", 0755);
    FILE* f = appliance::commands().open_read("/bin/ps");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "header\nline\n");
    EXPECT_EQ(appliance::commands().close_read(f), 0);
}

}  // namespace
