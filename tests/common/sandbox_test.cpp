/*
 * Checks how the APPLIANCE_ROOT environment variable moves the appliance's fixed paths, shell
 * command lines and socket addresses under a sandbox directory. The early cases compare mapped
 * strings without running anything; later ones run commands in a temporary sandbox and read back
 * what its stub tools logged. The variable is process-wide state shared by these tests, so those
 * that set it directly also unset it before they end. A refused root has to stop the process, not
 * fall back to the machine's own paths.
 */
#include "common/sandbox.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/un.h>

#include "common/command.h"
#include "tests/support/sandbox_fixture.h"

namespace {

TEST(SandboxPaths, UnsetRootLeavesPathsAlone) {
    unsetenv("APPLIANCE_ROOT");
    EXPECT_EQ(appliance::sandbox_path("/tmp/cmd_daemon"), "/tmp/cmd_daemon");
    EXPECT_EQ(appliance::sandbox_command("cp /mnt/bin/back/snmpd /mnt/bin/snmpd"),
              "cp /mnt/bin/back/snmpd /mnt/bin/snmpd");
    // An empty value must act as unset, so even a path that would otherwise be mapped comes back
    // unchanged.
    setenv("APPLIANCE_ROOT", "", 1);
    EXPECT_EQ(appliance::sandbox_path("/sbin/reboot"), "/sbin/reboot");
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxPaths, RootPrefixesFixedPaths) {
    setenv("APPLIANCE_ROOT", "/tmp/apX/", 1);
    // The trailing slash is trimmed here, so joining with "/tmp/cmd_daemon" gives one slash at the
    // seam, not two.
    EXPECT_EQ(appliance::sandbox_root(), "/tmp/apX");
    EXPECT_EQ(appliance::sandbox_path("/tmp/cmd_daemon"), "/tmp/apX/tmp/cmd_daemon");
    EXPECT_EQ(appliance::sandbox_path("/dev/smi_bus"), "/tmp/apX/dev/smi_bus");
    // The null device is exempt although its neighbour "/dev/smi_bus" is mapped, so redirections
    // to it keep working in a sandbox that has no such device.
    EXPECT_EQ(appliance::sandbox_path("/dev/null"), "/dev/null");
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxRoot, AcceptsOnlyPlainAbsoluteRoots) {
    const struct {
        const char* value;  // nullptr: unset
        bool accepted;
        const char* root;   // the root in force when accepted
    } cases[] = {
        {nullptr, true, ""},
        {"", true, ""},
        {"/tmp/apX", true, "/tmp/apX"},
        {"/tmp/x///", true, "/tmp/x"},
        {"/tmp/A-b_c.9/d", true, "/tmp/A-b_c.9/d"},
        {"/tmp/a..b/.x", true, "/tmp/a..b/.x"},
        // Trailing slashes trimmed leave nothing: the appliance's own paths.
        {"/", true, ""},
        {"//", true, ""},
        {" ", false, ""},
        {".", false, ""},
        {"a/b", false, ""},
        {"tmp/x/", false, ""},
        {"~/box", false, ""},
        {"/x/../y", false, ""},
        {"/x/..", false, ""},
        {"/../tmp", false, ""},
        {"/tmp/a b", false, ""},
        {"/tmp/a;b", false, ""},
        {"/tmp/a'b", false, ""},
        {"/tmp/$HOME", false, ""},
        {"/tmp/a*", false, ""},
        {"/tmp/a\nb", false, ""},
        {"/tmp/\xc3\xa9", false, ""},
    };
    for (const auto& c : cases) {
        // The seed text makes an accepted case fail if the call leaves the output untouched, which
        // matters where the expected root is empty. For refused values the output is not checked.
        std::string root = "stale";
        EXPECT_EQ(appliance::sandbox_root_accepted(c.value, root), c.accepted)
            << (c.value ? c.value : "(unset)");
        if (c.accepted) {
            EXPECT_EQ(root, c.root) << c.value;
        }
    }
}

TEST(SandboxRoot, RefusedRootIsReportedAndNeverMapped) {
    setenv("APPLIANCE_ROOT", "tmp/rel", 1);
    testing::internal::CaptureStderr();
    // The check reports and returns -1, leaving the caller to stop, whereas the mapping calls
    // below exit with status 1 themselves.
    EXPECT_EQ(appliance::sandbox_check(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "APPLIANCE_ROOT \"tmp/rel\" refused: the sandbox root must be an absolute path "
              "without \"..\", made of A-Z a-z 0-9 . _ - /\n");
    // Code that skipped the check still never maps a path under it, nor runs a command.
    EXPECT_EXIT(appliance::sandbox_path("/sbin/reboot"), testing::ExitedWithCode(1),
                "APPLIANCE_ROOT \"tmp/rel\" refused");
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
    EXPECT_EXIT(appliance::run_command("/sbin/reboot"), testing::ExitedWithCode(1), "refused");
    // Changing the variable within one process must take effect at once: the earlier refusal may
    // not be remembered.
    setenv("APPLIANCE_ROOT", "/tmp/apX//", 1);
    EXPECT_EQ(appliance::sandbox_check(), 0);
    unsetenv("APPLIANCE_ROOT");
    EXPECT_EQ(appliance::sandbox_check(), 0);
}

TEST(SandboxCommands, MapsPathWordsOnlyAndQuotesTheRoot) {
    setenv("APPLIANCE_ROOT", "/tmp/apX", 1);
    // Bare names such as killall are not rewritten; this PATH makes the shell look them up under
    // the root instead. It precedes each mapped line.
    const std::string prefix =
        "PATH='/tmp/apX/bin:/tmp/apX/sbin:/tmp/apX/usr/bin:/tmp/apX/usr/sbin'; export PATH; ";
    const struct {
        const char* line;
        const char* mapped;
    } cases[] = {
        {"/sbin/reboot", "'/tmp/apX'/sbin/reboot"},
        {"cp /mnt/bin/back/snmpd /mnt/bin/snmpd",
         "cp '/tmp/apX'/mnt/bin/back/snmpd '/tmp/apX'/mnt/bin/snmpd"},
        {"killall svcguard", "killall svcguard"},
        {"/mnt/bin/snmpd >/dev/null 2>&1 &", "'/tmp/apX'/mnt/bin/snmpd >/dev/null 2>&1 &"},
        {"rm -rf /mnt/db/*", "rm -rf '/tmp/apX'/mnt/db/*"},
        {"sed -i 's/^nms__ip.*/nms__ip 1.2.3.4/' /mnt/rc.sh",
         "sed -i 's/^nms__ip.*/nms__ip 1.2.3.4/' '/tmp/apX'/mnt/rc.sh"},
        {"sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ /mnt/rc.sh",
         "sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ '/tmp/apX'/mnt/rc.sh"},
        {"/bin/ps -ef", "'/tmp/apX'/bin/ps -ef"},
        {"cat /mnting /proc/x", "cat /mnting /proc/x"},
        // Inside the line's own quotes the root goes in bare: quotes there would be literal.
        {"x=\"/etc/default/a\"", "x=\"/tmp/apX/etc/default/a\""},
        {"echo '/tmp/a' \"it's /var/x\" /var/y", "echo '/tmp/apX/tmp/a' \"it's /tmp/apX/var/x\" '/tmp/apX'/var/y"},
        {"echo \\\"/tmp/a", "echo \\\"'/tmp/apX'/tmp/a"},
        {"/tmp", "'/tmp/apX'/tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(appliance::sandbox_command(c.line), prefix + c.mapped) << c.line;
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxCommands, GlobsAndRedirectionsStillWorkUnderTheRoot) {
    testing_support::Sandbox box;
    box.link_tool("rm");
    box.write("/mnt/db/a.db", "a");
    box.write("/mnt/db/b.db", "b");
    box.write("/mnt/db/.keep", "k");
    // With -f, rm returns 0 even for a pattern that matched nothing, so the status alone proves
    // little and the files are checked too. The dot file survives because "*" skips leading dots.
    EXPECT_EQ(appliance::run_command("rm -f /mnt/db/*"), 0);
    EXPECT_FALSE(box.exists("/mnt/db/a.db"));
    EXPECT_FALSE(box.exists("/mnt/db/b.db"));
    EXPECT_TRUE(box.exists("/mnt/db/.keep"));
    box.stub("/bin/killall", "echo stderr >&2");
    EXPECT_EQ(appliance::run_command("killall -9 ntpd 2>/dev/null"), 0);
    // The redirection is missing from the logged arguments because the shell consumed it.
    EXPECT_EQ(box.stub_log(), "/bin/killall -9 ntpd\n");
}

TEST(SandboxSockets, TooLongPathIsAnErrorNotAnOverflow) {
    sockaddr_un sa;
    setenv("APPLIANCE_ROOT", "/tmp/apX", 1);
    ASSERT_EQ(appliance::sandbox_socket_address("/tmp/cmd_daemon", sa), 0);
    EXPECT_STREQ(sa.sun_path, "/tmp/apX/tmp/cmd_daemon");
    // With 108 letters after "/tmp/", the root alone is 113 bytes, already more than sun_path
    // holds.
    std::string root = "/tmp/" + std::string(sizeof sa.sun_path, 'r');
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    EXPECT_EQ(appliance::sandbox_socket_address("/tmp/cmd_daemon", sa), -1);
    unsetenv("APPLIANCE_ROOT");
}

// sun_path holds 108 bytes with the terminator: a path of 107 bytes is the longest that fits.
TEST(SandboxSockets, PathOfExactly107BytesFitsAnd108DoNot) {
    const std::string fixed = "/tmp/cmd_daemon";
    for (const size_t length : {size_t{106}, size_t{107}, size_t{108}, size_t{109}}) {
        // The 5 is the length of "/tmp/". For 107: 107 - 15 - 5 = 87 letters, a root of 92 bytes,
        // and 92 + 15 = 107.
        const std::string root = "/tmp/" + std::string(length - fixed.size() - 5, 'r');
        setenv("APPLIANCE_ROOT", root.c_str(), 1);
        sockaddr_un sa;
        // Nonzero filler exposes a missing terminator: at 107 bytes only the last byte of sun_path
        // is left for it, and strnlen below would then count 108.
        std::memset(&sa, 0x55, sizeof sa);
        testing::internal::CaptureStderr();
        const int rc = appliance::sandbox_socket_address(fixed, sa);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ((root + fixed).size(), length);
        if (length <= 107) {
            EXPECT_EQ(rc, 0) << length;
            EXPECT_EQ(std::string(sa.sun_path, strnlen(sa.sun_path, sizeof sa.sun_path)),
                      root + fixed)
                << length;
            EXPECT_EQ(err, "") << length;
        } else {
            EXPECT_EQ(rc, -1) << length;
            EXPECT_NE(err.find("socket path too long (" + std::to_string(length) +
                               " bytes, at most 107)"),
                      std::string::npos)
                << length << ": " << err;
        }
    }
    unsetenv("APPLIANCE_ROOT");
}

TEST(SandboxCommands, RunnerFindsToolsOnlyInsideTheSandbox) {
    testing_support::Sandbox box;
    box.stub("/sbin/reboot");
    box.stub("/bin/killall");
    appliance::run_command("/sbin/reboot");
    appliance::run_command("killall -9 ntpd");
    // A stub called without arguments still logs the space after its path, hence "/sbin/reboot
    // \n".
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
    // fread keeps reading until the buffer is full or the output ends, so both lines arrive in one
    // call even if the script writes them separately.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "header\nline\n");
    EXPECT_EQ(appliance::commands().close_read(f), 0);
}

}  // namespace
