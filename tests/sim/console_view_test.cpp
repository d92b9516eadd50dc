// The console's live picture: what it keeps per agent, across reconnections, and what it shows.
#include <gtest/gtest.h>

#include <string>

#include "sim/console/view.h"

namespace {

using console::Decoded;

const console::Mac kDevice = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const console::Mac kOnuA = {0x70, 0xb3, 0xd5, 0x01, 0x02, 0x03};
const console::Mac kOnuB = {0x70, 0xb3, 0xd5, 0x01, 0x02, 0x04};

Decoded report(uint16_t type, decltype(Decoded::body) body, bool crc_ok = true) {
    Decoded d;
    d.head = type;
    d.mac = kDevice;
    d.crc_ok = crc_ok;
    d.body = std::move(body);
    return d;
}

class ConsoleView : public ::testing::Test {
protected:
    console::WallTime t0 = std::chrono::system_clock::now();
    console::LiveView view;

    bool shows(const std::string& text) const { return view.render(t0, "title").find(text) != std::string::npos; }
    std::string picture() const { return view.render(t0, "title"); }
};

TEST_F(ConsoleView, ShowsIdentitySlotsAndOnusPerPon) {
    view.opened(1, "127.0.0.1:5000", t0);
    console::SlotInfo slots;
    slots.device_type = 2;
    slots.slots[0] = {1, "00ab", 4, 4};
    view.frame(1, report(0xA001, slots), t0);
    console::BaseInfo base;
    base.model = "RY6200 board";
    base.name = "OLT-01";
    base.location = "Rack \x1b[2J";  // the terminal gets no control sequence from the wire
    base.ip = "192.168.1.10";
    base.vlan = 100;
    view.frame(1, report(0xA003, base), t0);
    view.frame(1, report(0xA002, console::OnuInfo{kOnuA, 1, 2, 5, "ab12", 1, "room 101"}), t0);
    view.frame(1, report(0xA002, console::OnuInfo{kOnuB, 1, 2, 6, "ab13", 1, "room 102"}), t0);
    // The status report updates the same ONU, not a second one.
    view.frame(1, report(0xA006, console::OnuStatus{1, 2, kOnuB, 0, 1, 6, "room 102"}), t0);

    console::Mac mac;
    ASSERT_TRUE(view.device_mac(1, mac));
    EXPECT_EQ(mac, kDevice);
    EXPECT_TRUE(shows("Agent 00:1a:2b:3c:4d:5e   connection #1 from 127.0.0.1:5000")) << picture();
    EXPECT_TRUE(shows("device type 2 (RY6200)")) << picture();
    EXPECT_TRUE(shows("Name         \"OLT-01\"")) << picture();
    EXPECT_TRUE(shows("Location     \"Rack \\x1b[2J\"")) << picture();
    EXPECT_TRUE(shows("VLAN 100")) << picture();
    EXPECT_TRUE(shows("               1     1       \"00ab\"  4")) << picture();
    EXPECT_TRUE(shows("slot 1   2: 2 (1)\n")) << picture();
    EXPECT_TRUE(shows("1/2       5    70:b3:d5:01:02:03  \"ab12\"  1      \"room 101\"")) << picture();
    EXPECT_TRUE(shows("1/2       6    70:b3:d5:01:02:04  \"ab13\"  0      \"room 102\"")) << picture();
    EXPECT_TRUE(shows("A006  olt_onu_status     1      0")) << picture();

    // A short screen cuts the ONU list, and only that.
    std::string cut = view.render(t0, "title", 1);
    EXPECT_NE(cut.find("room 101"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("room 102"), std::string::npos) << cut;
    EXPECT_NE(cut.find("... 1 more ONUs"), std::string::npos) << cut;
    EXPECT_NE(cut.find("A006  olt_onu_status"), std::string::npos) << cut;
}

TEST_F(ConsoleView, AgentKeepsItsPictureAcrossReconnection) {
    view.opened(1, "127.0.0.1:5000", t0);
    console::BaseInfo base;
    base.name = "OLT-01";
    view.frame(1, report(0xA003, base), t0);
    view.closed(1, "peer", t0);
    EXPECT_TRUE(shows("DISCONNECTED (peer)")) << picture();
    console::Mac mac;
    EXPECT_FALSE(view.device_mac(1, mac));

    view.opened(2, "127.0.0.1:5001", t0);
    EXPECT_TRUE(shows("Connection #2 from 127.0.0.1:5001")) << picture();
    view.frame(2, report(0xA009, console::PonReport{1, 1}, false), t0);
    EXPECT_TRUE(shows("no good frame yet (1 with a bad CRC)")) << picture();
    view.frame(2, report(0xA009, console::PonReport{1, 1}), t0);
    EXPECT_TRUE(shows("connection #2 from 127.0.0.1:5001")) << picture();
    EXPECT_TRUE(shows("Name         \"OLT-01\"")) << picture();
    EXPECT_FALSE(shows("DISCONNECTED")) << picture();
}

}  // namespace
