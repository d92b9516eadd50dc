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

#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;

// A request that the daemon never answers costs five 4-second waits and four 200 ms pauses.
constexpr auto kRequestWait = 21s;

struct Rig : e2e::AgentRig {
    explicit Rig(const std::string& address)
        : AgentRig(address, std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry6200.model") {}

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
};

TEST(AgentStalledDaemon, StoppedDaemonKeepsTheLinkAndThePollingResumesAfterSigcont) {
    Rig rig(testing_support::free_loopback_address("127.0.5"));
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1c:3d:62:00:07", 30s)) << rig.console->output();
    rig.stop_daemon_until_the_buffer_is_full();
    rig.control_frames_are_returned();
    EXPECT_EQ(rig.agent->output().find("thread exit"), std::string::npos) << rig.agent->output();

    const size_t olt_mark = rig.olt->output().size();
    const size_t mark = rig.console->output().size();
    rig.olt->signal(SIGCONT);
    EXPECT_TRUE(rig.olt->wait_for("req type=46 slot=0", 30s, olt_mark)) << rig.olt->output().substr(olt_mark);
    EXPECT_TRUE(e2e::wait_for_request(*rig.olt, "req type=1 slot=0 len=1 tag=* pon=3", 40s, olt_mark))
        << rig.olt->output().substr(olt_mark);
    EXPECT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1c:3d:62:00:07", 40s, mark))
        << rig.console->output().substr(mark);
    EXPECT_EQ(rig.console->count(" accept peer="), 1u) << rig.console->output();
}

TEST(AgentStalledDaemon, SigtermEndsTheAgentWhileTheDaemonIsStopped) {
    Rig rig(testing_support::free_loopback_address("127.0.5"));
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info", 30s)) << rig.console->output();
    rig.stop_daemon_until_the_buffer_is_full();
    const size_t mark = rig.agent->output().size();
    rig.agent->signal(SIGTERM);
    EXPECT_EQ(rig.agent->wait_exit(kRequestWait + 10s), 0) << rig.agent->output().substr(mark);
    const std::string out = rig.agent->output().substr(mark);
    for (const char* line : {"send thread exit\n", "receive thread exit\n", "slot thread exit\n", "clear sock: "})
        EXPECT_NE(out.find(line), std::string::npos) << out;
}

// SIGTERM while a request waits for a reply that is not coming ends the agent at once, as an
// orderly end: the wait is cut short, not waited out (some 21 s).
TEST(AgentStalledDaemon, SigtermEndsARequestsWaitAtOnce) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "daemon stopped" : "daemon silent");
        Rig rig(testing_support::free_loopback_address("127.0.5"));
        ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info", 30s)) << rig.console->output();
        if (stop) {
            // A pass's first request may be answered; the next one (a slot's) goes out within the
            // few seconds a report step may hold the cache, and waits.
            ASSERT_TRUE(rig.olt->wait_for("req type=46 ", 30s, rig.olt->output().size())) << rig.olt->output();
            rig.olt->signal(SIGSTOP);
            std::this_thread::sleep_for(8s);
        } else {
            rig.olt->write_stdin("silent on\n");
            ASSERT_TRUE(rig.olt->wait_for("reply=none (silent)", 30s)) << rig.olt->output();
            std::this_thread::sleep_for(2s);
        }
        const size_t mark = rig.agent->output().size();
        const auto signalled = std::chrono::steady_clock::now();
        rig.agent->signal(SIGTERM);
        EXPECT_EQ(rig.agent->wait_exit(kRequestWait + 10s), 0) << rig.agent->output().substr(mark);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << rig.agent->output().substr(mark);
        const std::string out = rig.agent->output().substr(mark);
        for (const char* line : {"signal SIGTERM 15,exit\n", "send thread exit\n", "receive thread exit\n",
                                 "slot thread exit\n", "clear sock: "})
            EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// With the mismatch switch each request reads five mismatching replies and gives up, leaving the
// sixth unread; with ten of them queued the daemon blocks sending to the agent and stops reading.
// The agent must not block in turn: control frames are still returned and SIGTERM still ends it.
TEST(AgentStalledDaemon, MismatchingDaemonThatJamsLocksNothing) {
    Rig rig(testing_support::free_loopback_address("127.0.5"));
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1c:3d:62:00:07", 30s)) << rig.console->output();
    rig.olt->write_stdin("mismatch 5\n");
    ASSERT_TRUE(rig.olt->wait_for("ctl silent=0 late_ms=0 mismatch=5", 5s)) << rig.olt->output();
    // Long enough for the two to jam: the daemon blocks within seconds; an agent whose send
    // blocked was held by it after about 33 s (its second pass with the switch on).
    std::this_thread::sleep_for(45s);
    rig.control_frames_are_returned();
    const size_t mark = rig.agent->output().size();
    rig.agent->signal(SIGTERM);
    EXPECT_EQ(rig.agent->wait_exit(kRequestWait + 10s), 0) << rig.agent->output().substr(mark);
}

}  // namespace
