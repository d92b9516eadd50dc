// The road of a control command: the console sends it, the real agent returns it and passes it to
// the virtual OLT, and the next report at the console shows the change. All in one sandbox on
// 127.0.3.x:1126.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;

// A small chassis, so that a whole report cycle takes seconds: cards 1 and 3, three named ONUs.
const char kModel[] = R"(product_code   RY9000
model_string   RY9000 lab chassis
app_version    V3.2.14
date_text      2026-11-02 09:41:17
name           lab-olt
description    Lab chassis
location       Rack 7
mac            00:1a:2b:3c:4d:5e
ip             10.0.0.2
gw             10.0.0.1
nm             255.255.255.0
vlan           10
pon            3
ge             2
card 1 status=1 code=9a04 mac=00:1a:2b:3c:01:00 pons=2 flag=1 label=EP4-1
card 3 status=1 code=9a04 mac=00:1a:2b:3c:03:00 pons=1 flag=1 label=EP4-3
onu 1/1 mac=a0:b1:c2:d3:e4:01 no=1 code=6401 name=first
onu 1/1 mac=a0:b1:c2:d3:e4:02 no=2 code=6401 name=second
onu 3/1 mac=a0:b1:c2:d3:e4:03 no=1 code=6401 name=third
)";

struct Rig : e2e::AgentRig {
    explicit Rig(const std::string& address) : AgentRig(address, kModel) {}
};

TEST(AgentControl, CommandsReachTheDaemonAndShowInTheNextReports) {
    const std::string address = testing_support::free_loopback_address("127.0.3");
    Rig rig(address);
    // The identity is cached once a base report has gone out.
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info mac=00:1a:2b:3c:4d:5e", 30s)) << rig.console->output();
    ASSERT_TRUE(rig.console->wait_for("name=\"lab-olt\"", 1s));

    size_t mark = rig.console->output().size();
    size_t olt_mark = rig.olt->output().size();
    rig.console->write_stdin("set name renamed-olt\n");
    EXPECT_TRUE(rig.console->wait_for("cmd=1 returned=unchanged", 5s, mark)) << rig.console->output().substr(mark);
    EXPECT_TRUE(e2e::wait_for_request(*rig.olt, "req type=83 slot=0 len=162 tag=* name=\"renamed-olt\" description=\"Lab chassis\" "
                                  "location=\"Rack 7\"",
                                  5s, olt_mark))
        << rig.olt->output().substr(olt_mark);
    // A second set before the next poll repeats the first one's text, not the polled one.
    rig.console->write_stdin("set description East wing\n");
    EXPECT_TRUE(e2e::wait_for_request(*rig.olt, "req type=83 slot=0 len=162 tag=* name=\"renamed-olt\" description=\"East wing\" "
                                  "location=\"Rack 7\"",
                                  5s, olt_mark))
        << rig.olt->output().substr(olt_mark);

    rig.console->write_stdin("card 3 disable\n");
    EXPECT_TRUE(e2e::wait_for_request(*rig.olt, "req type=28 slot=2 len=37 tag=* action=3 (disable)", 5s, olt_mark))
        << rig.olt->output().substr(olt_mark);

    rig.console->write_stdin("onu 1/1 a0:b1:c2:d3:e4:02 rename lobby\n");
    EXPECT_TRUE(e2e::wait_for_request(*rig.olt, "req type=82 slot=0 len=44 tag=* pon=0 mac=a0:b1:c2:d3:e4:02 action=0 (rename) "
                                  "name=\"lobby\"",
                                  5s, olt_mark))
        << rig.olt->output().substr(olt_mark);
    EXPECT_EQ(rig.console->count("returned=unchanged"), 4u) << rig.console->output().substr(mark);

    // A poll (about 6 s plus a pass) and then a cycle (11 s) later the reports carry the changes.
    mark = rig.console->output().size();
    EXPECT_TRUE(rig.console->wait_for("name=\"renamed-olt\" description=\"East wing\"", 40s, mark));
    EXPECT_TRUE(rig.console->wait_for("slot3.status=2", 40s, mark));
    EXPECT_TRUE(rig.console->wait_for("onu_mac=a0:b1:c2:d3:e4:02 onu_no=2 code=\"6401\" state=1 onu_name=\"lobby\"",
                                      40s, mark))
        << rig.console->output().substr(mark);
}

TEST(AgentControl, BadFramesAreNotReturnedAndAnotherDevicesFrameIsReturnedButRefused) {
    const std::string address = testing_support::free_loopback_address("127.0.3");
    Rig rig(address);
    ASSERT_TRUE(rig.console->wait_for("rx A003 olt_base_info", 30s)) << rig.console->output();
    const size_t olt_mark = rig.olt->output().size();
    const size_t agent_mark = rig.agent->output().size();
    size_t mark = rig.console->output().size();
    rig.console->write_stdin("badcrc card 1 reboot\n");
    rig.console->write_stdin("sleep 200\n");
    rig.console->write_stdin("swapcrc card 1 reboot\n");
    rig.console->write_stdin("sleep 200\n");
    rig.console->write_stdin("mac=00:1a:2b:3c:4d:5f card 1 reboot\n");
    EXPECT_TRUE(rig.agent->wait_for("unknown ctrl header or mac not match,header=", 5s, agent_mark))
        << rig.agent->output().substr(agent_mark);
    EXPECT_TRUE(rig.agent->wait_for("mac=00:1a:2b:3c:4d:5f\n", 1s, agent_mark));
    EXPECT_TRUE(rig.console->wait_for("returned=unchanged", 2s, mark));
    EXPECT_EQ(rig.console->count("returned=unchanged"), 1u) << rig.console->output().substr(mark);
    EXPECT_EQ(rig.olt->output().find("type=28", olt_mark), std::string::npos) << rig.olt->output().substr(olt_mark);
    EXPECT_EQ(rig.agent->output().find("reoot OLT card", agent_mark), std::string::npos);
}

}  // namespace
