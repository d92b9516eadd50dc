// The real svcguard in a sandbox, in real time: settle, three probes, restart.
#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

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

}  // namespace
