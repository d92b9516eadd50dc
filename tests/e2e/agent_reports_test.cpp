// The real appd_qn -f in a sandbox with the virtual OLT behind its local channel and the
// management console on 127.0.2.x:1126: the reports that reach the console carry the model's
// device, cards and ONUs, and a console that drops the connection is noticed at the next send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;

// A chassis with cards in slots 2 (four PONs) and 5 (two PONs) and none in slot 1, whose PON
// count must not limit the other slots' walks; one ONU without a name.
const char kModel[] = R"(product_code RY9000
model_string RY9000 test chassis
app_version V3.1.4
date_text 2021-04-07 10:20:30 UTC
name olt-east
description rack 4 row B
location building 7
mac 0c:1d:2e:3f:40:51
ip 192.168.10.20
gw 192.168.10.1
nm 255.255.255.0
vlan 4660
pon 8
ge 2
extra_value 287454020
hw_version HW-B2
serial_number SN20210407A0B1
card 2 code=ab pons=4 label=card two
card 5 code=c0de pons=2 label=card five
onu 2/1 mac=00:1a:2b:3c:4d:5e no=3 state=offline code=1f2e
onu 2/4 mac=02:00:00:00:00:01 no=9 code=0a0b name=barn
onu 5/2 mac=02:00:00:00:00:05 no=1 state=dying code=ffff name=shed
)";

// The console's decoded line of each frame the model must produce, after "#N ".
const char* const kReports[] = {
    "rx A001 olt_slot_info mac=0c:1d:2e:3f:40:51 len=99 crc=ok device_type=1 product=RY9000 "
    "slot1.status=0 slot1.code=\"0000\" slot1.pons=0 slot2.status=1 slot2.code=\"00ab\" slot2.pons=4 "
    "slot3.status=0 slot3.code=\"0000\" slot3.pons=0 slot4.status=0 slot4.code=\"0000\" slot4.pons=0 "
    "slot5.status=1 slot5.code=\"c0de\" slot5.pons=2 slot6.status=0 slot6.code=\"0000\" slot6.pons=0 "
    "slot7.status=0 slot7.code=\"0000\" slot7.pons=0 slot8.status=0 slot8.code=\"0000\" slot8.pons=0\n",
    "rx A003 olt_base_info mac=0c:1d:2e:3f:40:51 len=442 crc=ok model=\"RY9000 test chassis\" "
    "app_version=\"V3.1.4\" hw_version=\"HW-B2\" serial=\"SN20210407A0B1\" date=\"2021-04-07 10:20\" "
    "name=\"olt-east\" description=\"rack 4 row B\" location=\"building 7\" ip=\"192.168.10.20\" "
    "gw=\"192.168.10.1\" nm=\"255.255.255.0\" vlan=4660 extra=287454020\n",
    "rx A002 olt_onu_info mac=0c:1d:2e:3f:40:51 len=82 crc=ok slot=2 pon=1 onu_mac=00:1a:2b:3c:4d:5e "
    "onu_no=3 code=\"1f2e\" state=0 onu_name=\"00:1A:2B:3C:4D:5E\"\n",
    "rx A002 olt_onu_info mac=0c:1d:2e:3f:40:51 len=82 crc=ok slot=2 pon=4 onu_mac=02:00:00:00:00:01 "
    "onu_no=9 code=\"0a0b\" state=1 onu_name=\"barn\"\n",
    "rx A002 olt_onu_info mac=0c:1d:2e:3f:40:51 len=82 crc=ok slot=5 pon=2 onu_mac=02:00:00:00:00:05 "
    "onu_no=1 code=\"ffff\" state=0 onu_name=\"shed\"\n",
    "rx A006 olt_onu_status mac=0c:1d:2e:3f:40:51 len=103 crc=ok slot=2 pon=1 onu_mac=00:1a:2b:3c:4d:5e "
    "onu_no=3 state=0 marker=1 onu_name=\"00:1A:2B:3C:4D:5E\"\n",
    "rx A006 olt_onu_status mac=0c:1d:2e:3f:40:51 len=103 crc=ok slot=2 pon=4 onu_mac=02:00:00:00:00:01 "
    "onu_no=9 state=1 marker=1 onu_name=\"barn\"\n",
    "rx A006 olt_onu_status mac=0c:1d:2e:3f:40:51 len=103 crc=ok slot=5 pon=2 onu_mac=02:00:00:00:00:05 "
    "onu_no=1 state=0 marker=1 onu_name=\"shed\"\n",
    "rx A009 olt_pon_report mac=0c:1d:2e:3f:40:51 len=52 crc=ok slot=2 pon=1\n",
    "rx A009 olt_pon_report mac=0c:1d:2e:3f:40:51 len=52 crc=ok slot=2 pon=2\n",
    "rx A009 olt_pon_report mac=0c:1d:2e:3f:40:51 len=52 crc=ok slot=2 pon=3\n",
    "rx A009 olt_pon_report mac=0c:1d:2e:3f:40:51 len=52 crc=ok slot=2 pon=4\n",
    "rx A009 olt_pon_report mac=0c:1d:2e:3f:40:51 len=52 crc=ok slot=5 pon=1\n",
    "rx A009 olt_pon_report mac=0c:1d:2e:3f:40:51 len=52 crc=ok slot=5 pon=2\n",
};

// The three programs in one sandbox, the console listening on `address`.
struct Rig {
    explicit Rig(const std::string& address) {
        box.mkdir("/tmp");
        box.write("/mnt/apps/appd_qn.conf", "server_ip = " + address + "\n");
        box.write("/olt.model", kModel);
        olt = std::make_unique<Process>(e2e::olt_argv(box.path("/olt.model")));
        console = std::make_unique<Process>(
            std::vector<std::string>{bin_path("mgmt_console"), "--listen", address, "--plain"});
        // Sanitizer builds start slowly.
        ok = olt->wait_for("listening on", 15s) && console->wait_for("listen address=" + address, 15s);
        agent = std::make_unique<Process>(std::vector<std::string>{bin_path("appd_qn"), "-f"});
    }
    testing_support::Sandbox box;
    std::unique_ptr<Process> olt, console, agent;
    bool ok = false;
};

TEST(AgentReports, ConsoleReceivesTheModelWithinTwoCycles) {
    const std::string address = testing_support::free_loopback_address("127.0.2");
    Rig rig(address);
    ASSERT_TRUE(rig.ok) << "olt:\n" << rig.olt->output() << "console:\n" << rig.console->output();
    ASSERT_TRUE(rig.agent->wait_for("connect server success\n", 15s)) << rig.agent->output();
    // The first cycle may start before the first poll has filled the cache; the second, about
    // 16 s in with this model, carries everything.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    for (const char* line : kReports) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(rig.console->wait_for(line, std::max(left, 0ms))) << line << "\n" << rig.console->output();
    }
    const std::string out = rig.console->output();
    EXPECT_EQ(out.find("crc=bad"), std::string::npos) << out;
    EXPECT_EQ(out.find("rx A004"), std::string::npos) << "statistics before the 10th cycle";
}

TEST(AgentReports, ClosedConnectionIsNoticedAtTheNextSendAndTheAgentReconnects) {
    const std::string address = testing_support::free_loopback_address("127.0.2");
    Rig rig(address);
    ASSERT_TRUE(rig.ok) << "olt:\n" << rig.olt->output() << "console:\n" << rig.console->output();
    ASSERT_TRUE(rig.console->wait_for("rx A009", 20s)) << rig.console->output();
    const size_t mark = rig.agent->output().size();
    rig.console->write_stdin("close\n");
    EXPECT_TRUE(rig.agent->wait_for("signal SIGPIPE 13\n", 15s, mark)) << rig.agent->output();
    EXPECT_TRUE(rig.agent->wait_for("send thread exit\n", 10s, mark)) << rig.agent->output();
    EXPECT_TRUE(rig.agent->wait_for("connect server success\n", 15s, mark)) << rig.agent->output();
    EXPECT_TRUE(rig.console->wait_for("#2 accept", 5s)) << rig.console->output();
    // The new connection's cycle reports the device again.
    EXPECT_TRUE(rig.console->wait_for("#2 rx A001 olt_slot_info", 25s)) << rig.console->output();
    EXPECT_TRUE(rig.agent->running());
}

// SIGTERM in the middle of a full chassis's ONU step (some 2,200 frames 20 ms apart, about 50 s)
// ends the step before its next frame, and with it the agent. The first cycle's 0xA002 step
// walks only the slots polled before it began; its 0xA006 step walks them all.
TEST(AgentReports, TerminationInTheMiddleOfAFullChassisOnuStepEndsTheStep) {
    const std::string address = testing_support::free_loopback_address("127.0.2");
    e2e::AgentRig rig(address, std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry9000.model");
    const auto count_from = [&](size_t from) {
        const std::string out = rig.console->output();
        size_t n = 0;
        for (size_t at = out.find("rx A00", from); at != std::string::npos; at = out.find("rx A00", at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(rig.console->wait_for("rx A006", 90s)) << rig.console->output();
    const size_t step = rig.console->output().find("rx A006");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_from(step) < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(count_from(step), 100u);

    const size_t mark = rig.console->output().size();
    rig.agent->signal(SIGTERM);
    EXPECT_EQ(rig.agent->wait_exit(15s), 0) << rig.agent->output();
    EXPECT_LT(count_from(mark), 20u) << rig.console->output().substr(mark);
}

}  // namespace
