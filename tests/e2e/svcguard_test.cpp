// The real svcguard in a sandbox, in real time: the start-up check, settle, probes, restart.
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

// The stubs' log with the sandbox root taken out of the paths.
std::string logged_commands(const Sandbox& box) {
    std::string log = box.stub_log();
    for (size_t at; (at = log.find(box.root())) != std::string::npos;) log.erase(at, box.root().size());
    return log;
}

TEST(Svcguard, MissingSnmpAgentRestartedAtTheThirdProbe) {
    Sandbox box;
    box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'\n"
                        "echo '  813 admin     2208 S    /mnt/bin/httpd_qn'");
    box.stub("/bin/killall");
    box.stub("/mnt/bin/snmpd");
    box.stub("/mnt/bin/httpd_qn");
    box.write("/mnt/apps/phoneapp.conf", "run_enable=0\n");

    Process guard({testing_support::bin_path("svcguard"), "-f"});
    // 20 s settle, then a probe every 6 s; the third comes at about 38 s, and the restart
    // follows 5.2 s of pauses after the two kills.
    const std::string restarted = "Restart snmpd 0\nget_ps_snmpd ret -1\nget_ps_httpd ret 0\n";
    ASSERT_TRUE(guard.wait_for(restarted, 60s)) << guard.output();
    EXPECT_EQ(guard.output(),
              " check snmpd ok,state=0\n"
              "stat error: No such file or directory\n"
              "get_ps_snmpd ret -1\nget_ps_httpd ret 0\n"
              "get_ps_snmpd ret -1\nget_ps_httpd ret 0\n" +
                  restarted);
    EXPECT_EQ(box.stub_log(),
              "/bin/ps \n/bin/ps \n/bin/ps \n/bin/ps \n/bin/ps \n"
              "/bin/killall -9 ntpd\n"
              "/bin/killall -9 syslogd\n"
              "/mnt/bin/snmpd \n"
              "/bin/ps \n");
    EXPECT_EQ(box.read("/var/log/snmpd_restart_cnt.log"), "1\n");
    EXPECT_TRUE(guard.running());
}

// A pipe whose reader has gone in place of the output: the first probe's line fails with EPIPE,
// and the watchdog neither dies of the SIGPIPE nor stops probing.
TEST(Svcguard, AnOutputWhoseReaderHasGoneIsDroppedAndProbingGoesOn) {
    Sandbox box;
    box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'\n"
                        "echo '  812 admin     4312 S    /mnt/bin/snmpd'\n"
                        "echo '  813 admin     2208 S    /mnt/bin/httpd_qn'");
    box.stub("/mnt/bin/snmpd");
    box.stub("/mnt/bin/httpd_qn");
    box.write("/mnt/apps/phoneapp.conf", "run_enable=0\n");

    Process guard({testing_support::bin_path("svcguard"), "-f"});
    ASSERT_TRUE(guard.wait_for(" check snmpd ok,state=0\n", 10s)) << guard.output();
    guard.close_output();
    // 20 s settle, then a probe every 6 s: the second probe's ps shows the watchdog lived on.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (box.stub_log().find("/bin/ps \n/bin/ps \n") == std::string::npos && guard.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(guard.running());
    EXPECT_EQ(box.stub_log(), "/bin/ps \n/bin/ps \n");
}

// A restore whose copy fails (as on a full or read-only file system) must not reboot, or every
// start would fail and reboot again: the watchdog says so and goes on to supervise.
TEST(Svcguard, FailedRestoreGoesOnWithoutRebooting) {
    Sandbox box;
    box.stub("/bin/cp", "exit 1");
    box.stub("/bin/sync");
    box.stub("/sbin/reboot");
    box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'\n"
                        "echo '  812 admin     4312 S    /mnt/bin/snmpd'\n"
                        "echo '  813 admin     2208 S    /mnt/bin/httpd_qn'");
    box.write("/mnt/bin/snmpd", "123456780");  // damaged: its checksum is 5421952c
    box.write("/mnt/bin/snmpd.crc", "2dfd2d88\n");
    box.write("/mnt/bin/back/snmpd", "123456789");
    box.write("/mnt/bin/back/snmpd.crc", "2dfd2d88\n");
    box.write("/mnt/apps/phoneapp.conf", "run_enable=0\n");

    Process guard({testing_support::bin_path("svcguard"), "-f"});
    ASSERT_TRUE(guard.wait_for("get_ps_httpd ret 0\n", 60s)) << guard.output();
    EXPECT_EQ(guard.output(),
              " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"
              " use back snmpd\n"
              " snmpd restore failed\n"
              "stat error: No such file or directory\n"
              "get_ps_snmpd ret 0\nget_ps_httpd ret 0\n");
    EXPECT_EQ(logged_commands(box),
              "/bin/cp /mnt/bin/back/snmpd /mnt/bin/snmpd\n"
              "/bin/cp /mnt/bin/back/snmpd.crc /mnt/bin/snmpd.crc\n"
              "/bin/sync \n"
              "/bin/ps \n/bin/ps \n");
    EXPECT_TRUE(guard.running());
}

// A FIFO (or a folder, or a link to a device) in place of a program or a check file held the
// start-up check in open for ever, before the watchdog detached, and with it the boot script
// and every service after it. The check now gets past each at once; a program there counts as
// damaged, and its restore does not copy onto it nor reboot.
TEST(Svcguard, StrangeFilesDoNotHoldTheStartUpCheck) {
    const std::string good = " check snmpd ok,state=1\n";
    const struct {
        const char* place;
        std::string check;  // the check's lines
    } cases[] = {
        {"/mnt/bin/snmpd.crc", " check snmpd ok,state=0\n"},
        {"/mnt/bin/snmpd",
         " Can not access snmpd app\n /mnt/bin/snmpd is not a regular file\n"
         " snmpd restore failed\n"},
        {"/mnt/bin/httpd_qn.crc", good},
        {"/mnt/bin/httpd_qn",
         good + " Can not access httpd_qn app\n /mnt/bin/httpd_qn is not a regular file\n"
                " httpd_qn restore failed\n"},
        {"/mnt/bin/back/snmpd.crc", good},
    };
    for (const auto& c : cases) {
        for (const auto& strange : testing_support::kStrangeFiles) {
            const std::string what = std::string(c.place) + " " + strange.name;
            Sandbox box;
            box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'");
            for (const char* tool : {"/bin/cp", "/bin/rm", "/bin/sync", "/sbin/reboot"})
                box.stub(tool);
            for (const char* dir : {"/mnt/bin", "/mnt/bin/back"}) {
                box.write(std::string(dir) + "/snmpd", "123456789");
                box.write(std::string(dir) + "/snmpd.crc", "2dfd2d88\n");
                box.write(std::string(dir) + "/httpd_qn", "abc");
                box.write(std::string(dir) + "/httpd_qn.crc", "ca6598d0\n");
            }
            testing_support::make_strange_file(box.path(c.place), strange.kind);
            Process guard({testing_support::bin_path("svcguard"), "-f"});
            // After the check, the phone-app setting (missing here) gives the next line at once.
            const std::string after = "ERROR: failed to open file";
            ASSERT_TRUE(guard.wait_for(after, 30s)) << what << ": " << guard.output();
            EXPECT_EQ(guard.output().substr(0, guard.output().find(after)), c.check) << what;
            EXPECT_EQ(box.stub_log(), "") << what;
            EXPECT_TRUE(guard.running()) << what;
        }
    }
}

// The names in a sandbox folder, "back" and the like included.
std::set<std::string> names_in(const Sandbox& box, const std::string& fixed) {
    std::set<std::string> names;
    if (DIR* d = opendir(box.path(fixed).c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The start-up check's lines: what svcguard printed before the phone-app setting (missing in
// these sandboxes, so that its line follows the check at once).
std::string check_lines(Process& guard) {
    const std::string after = "ERROR: failed to open file";
    if (!guard.wait_for(after, 30s)) return "(no end of the check) " + guard.output();
    return guard.output().substr(0, guard.output().find(after));
}

// A factory restore whose copy failed, or that a power cut stopped in the middle of the copy,
// left the damaged program without its check file: the next start printed " check snmpd
// ok,state=0" and passed it unverified at every start from then on. Now the check file goes only
// once the copy is whole, and the next start restores again.
TEST(Svcguard, FailedFactoryRestoreIsDoneAgainAtTheNextStart) {
    const std::string mismatch = " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n";
    const struct {
        const char* what;
        bool cut;  // the power goes in the middle of the copy
        std::string first, second;
    } cases[] = {
        {"the copy fails", false, mismatch + mismatch + " use default snmpd\n snmpd restore failed\n",
         mismatch + mismatch + " use default snmpd\n"},
        {"a power cut in the copy", true, mismatch + mismatch,
         " snmpd: a restore was cut short, the old file is back\n" + mismatch + mismatch +
             " use default snmpd\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'");
        box.stub("/bin/rm", "/bin/rm \"$@\"");
        box.stub("/bin/sync");
        box.stub("/sbin/reboot");
        for (const char* dir : {"/mnt/bin", "/mnt/bin/back"}) {
            box.write(std::string(dir) + "/snmpd", "123456780", 0755);  // damaged
            box.write(std::string(dir) + "/snmpd.crc", "2dfd2d88\n");
            box.write(std::string(dir) + "/httpd_qn", "abc", 0755);
            box.write(std::string(dir) + "/httpd_qn.crc", "ca6598d0\n");
        }
        box.write("/etc/default/bin/snmpd", "123456789", 0755);
        const std::string pid_file = box.path("/cut.pid");
        // The cut: the copy's first bytes are written, then svcguard and the copy are killed.
        box.stub("/bin/cp", c.cut ? "printf 123 > \"$2\"; echo $$ > '" + pid_file + "'; exec /bin/sleep 60"
                                  : "exit 1");
        {
            Process guard({testing_support::bin_path("svcguard"), "-f"});
            if (c.cut) {
                ASSERT_TRUE(guard.wait_for(c.first, 30s)) << guard.output();
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (box.read("/cut.pid").empty() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(20ms);
                const pid_t copy = static_cast<pid_t>(std::stol(std::string("0").append(box.read("/cut.pid"))));
                ASSERT_GT(copy, 0);
                guard.signal(SIGKILL);
                ::kill(copy, SIGKILL);
                EXPECT_EQ(guard.wait_exit(10s), 128 + SIGKILL);
                // The copy's shell may say that the copy was killed.
                EXPECT_TRUE(guard.output().starts_with(c.first)) << guard.output();
                EXPECT_EQ(guard.output().find(" use default"), std::string::npos) << guard.output();
            } else {
                EXPECT_EQ(check_lines(guard), c.first);
            }
        }
        EXPECT_EQ(box.read("/mnt/bin/snmpd.crc"), "2dfd2d88\n");
        box.stub("/bin/cp", "/bin/cp \"$@\"");
        ::unlink(box.path("/stub.log").c_str());
        Process again({testing_support::bin_path("svcguard"), "-f"});
        EXPECT_EQ(check_lines(again), c.second);
        EXPECT_EQ(box.read("/mnt/bin/snmpd"), "123456789");
        EXPECT_FALSE(box.exists("/mnt/bin/snmpd.crc"));
        EXPECT_EQ(names_in(box, "/mnt/bin"),
                  (std::set<std::string>{"back", "httpd_qn", "httpd_qn.crc", "snmpd"}));
        EXPECT_EQ(logged_commands(box),
                  "/bin/cp /etc/default/bin/snmpd /mnt/bin/snmpd\n"
                  "/bin/rm /mnt/bin/snmpd.crc\n"
                  "/bin/sync \n"
                  "/sbin/reboot \n");
    }
}

// What a power cut left beside the files the watchdog writes is set right as it starts, before
// the check: a copy cut short gives way to the old file set aside beside it, and the temporary
// files of a check file and of a restart counter go. Only a unit test called that step, so a
// start without it went unnoticed.
TEST(Svcguard, WhatAPowerCutLeftIsSetRightAtStart) {
    Sandbox box;
    box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'");
    for (const char* tool : {"/bin/cp", "/bin/rm", "/bin/sync", "/sbin/reboot"}) box.stub(tool);
    box.write("/mnt/bin/snmpd", "123", 0755);  // the copy's first bytes
    box.write("/mnt/bin/snmpd.aside-Qq11Ww", "123456789", 0755);
    box.write("/mnt/bin/snmpd.crc", "2dfd2d88\n");
    box.write("/mnt/bin/httpd_qn", "abc", 0755);
    box.write("/mnt/bin/httpd_qn.crc", "ca6598d0\n");
    box.write("/mnt/bin/httpd_qn.crcT5t5T5", "ca65");
    box.write("/var/log/snmpd_restart_cnt.log", "2\n");
    box.write("/var/log/snmpd_restart_cnt.log.new-Ab12Cd", "");
    Process guard({testing_support::bin_path("svcguard"), "-f"});
    EXPECT_EQ(check_lines(guard),
              " snmpd: a restore was cut short, the old file is back\n"
              " check snmpd ok,state=1\n");
    EXPECT_EQ(box.read("/mnt/bin/snmpd"), "123456789");
    EXPECT_EQ(names_in(box, "/mnt/bin"),
              (std::set<std::string>{"back", "httpd_qn", "httpd_qn.crc", "snmpd", "snmpd.crc"}));
    EXPECT_EQ(names_in(box, "/var/log"), std::set<std::string>{"snmpd_restart_cnt.log"});
    EXPECT_EQ(box.stub_log(), "");
}

}  // namespace
