// The real appd_qn -f in a sandbox against a local command daemon that stays bound but stops
// reading (the virtual OLT stopped with SIGSTOP, or jammed by its mismatch switch): the agent's
// unread requests fill its send buffer, and from then on every request fails at once instead of
// blocking. The agent keeps its link, returns control frames, ends on SIGTERM within one
// request's wait, and polls and reports again once the daemon reads again. 127.0.5.x:1126.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;

// A request that the daemon never answers costs five 4-second waits and four 200 ms pauses.
constexpr auto kRequestWait = 21s;

struct Rig {
    Rig(const std::string& address, const std::vector<std::string>& olt_switches = {}) {
        box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\n");
        std::vector<std::string> olt_argv = {bin_path("virtual_olt"), "--model",
                                             std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry6200.model"};
        olt_argv.insert(olt_argv.end(), olt_switches.begin(), olt_switches.end());
        olt = std::make_unique<Process>(olt_argv);
        console = std::make_unique<Process>(
            std::vector<std::string>{bin_path("mgmt_console"), "--listen", address, "--plain"});
        EXPECT_TRUE(olt->wait_for("listening on", 5s)) << olt->output();
        EXPECT_TRUE(console->wait_for("listen address=", 5s)) << console->output();
        agent = std::make_unique<Process>(std::vector<std::string>{bin_path("appd_qn"), "-f"});
    }
    ~Rig() {
        olt->signal(SIGCONT);
        agent->signal(SIGTERM);
        agent->wait_exit(60s);
    }

    // Stops the daemon and waits until two requests have gone unanswered: their datagrams, unread,
    // fill the agent's send buffer (two of 102401 bytes), so a blocking send would now hang.
    void stop_daemon_until_the_buffer_is_full() {
        const size_t mark = agent->output().size();
        olt->signal(SIGSTOP);
        ASSERT_TRUE(agent->wait_for("send_message: err3-2.", kRequestWait + 10s, mark)) << agent->output().substr(mark);
        const size_t first = agent->output().find("send_message: err3-2.", mark);
        ASSERT_TRUE(agent->wait_for("send_message: err3-2.", kRequestWait + 10s, first + 1))
            << agent->output().substr(mark);
        // Leave the poller time to try the next request, which used to block for good.
        std::this_thread::sleep_for(8s);
    }

    // A control frame is returned at once and its request fails without holding anything.
    void control_frames_are_returned() {
        const size_t mark = console->output().size();
        console->write_stdin("card 1 enable\n");
        EXPECT_TRUE(console->wait_for("cmd=1 returned=unchanged", 5s, mark)) << console->output().substr(mark);
        console->write_stdin("card 1 disable\n");
        EXPECT_TRUE(console->wait_for("cmd=2 returned=unchanged", 5s, mark)) << console->output().substr(mark);
    }

    testing_support::Sandbox box;
    std::unique_ptr<Process> olt, console, agent;
};

TEST(AgentStalledDaemon, StoppedDaemonKeepsTheLinkAndThePollingResumesAfterSigcont) {
    Rig rig("127.0.5.1");
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1c:3d:62:00:07", 30s)) << rig.console->output();
    rig.stop_daemon_until_the_buffer_is_full();
    rig.control_frames_are_returned();
    EXPECT_EQ(rig.agent->output().find("thread exit"), std::string::npos) << rig.agent->output();

    const size_t olt_mark = rig.olt->output().size();
    const size_t mark = rig.console->output().size();
    rig.olt->signal(SIGCONT);
    EXPECT_TRUE(rig.olt->wait_for("req type=46 slot=0", 30s, olt_mark)) << rig.olt->output().substr(olt_mark);
    EXPECT_TRUE(rig.olt->wait_for("req type=1 slot=0 len=1 tag=0 pon=3", 40s, olt_mark))
        << rig.olt->output().substr(olt_mark);
    EXPECT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1c:3d:62:00:07", 40s, mark))
        << rig.console->output().substr(mark);
    EXPECT_EQ(rig.console->count(" accept peer="), 1u) << rig.console->output();
}

TEST(AgentStalledDaemon, SigtermEndsTheAgentWhileTheDaemonIsStopped) {
    Rig rig("127.0.5.2");
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info", 30s)) << rig.console->output();
    rig.stop_daemon_until_the_buffer_is_full();
    const size_t mark = rig.agent->output().size();
    rig.agent->signal(SIGTERM);
    EXPECT_EQ(rig.agent->wait_exit(kRequestWait + 10s), 0) << rig.agent->output().substr(mark);
    const std::string out = rig.agent->output().substr(mark);
    for (const char* line : {"send thread exit\n", "receive thread exit\n", "slot thread exit\n", "clear sock: "})
        EXPECT_NE(out.find(line), std::string::npos) << out;
}

// With the mismatch switch each request reads five mismatching replies and gives up, leaving the
// sixth unread; with ten of them queued the daemon blocks sending to the agent and stops reading.
// The agent must not block in turn: control frames are still returned and SIGTERM still ends it.
TEST(AgentStalledDaemon, MismatchingDaemonThatJamsLocksNothing) {
    Rig rig("127.0.5.3");
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1c:3d:62:00:07", 30s)) << rig.console->output();
    rig.olt->write_stdin("mismatch 5\n");
    ASSERT_TRUE(rig.olt->wait_for("ctl silent=0 late_ms=0 mismatch=5", 5s)) << rig.olt->output();
    // Two passes leave far more than ten replies unread.
    std::this_thread::sleep_for(20s);
    rig.control_frames_are_returned();
    const size_t mark = rig.agent->output().size();
    rig.agent->signal(SIGTERM);
    EXPECT_EQ(rig.agent->wait_exit(kRequestWait + 10s), 0) << rig.agent->output().substr(mark);
}

}  // namespace
