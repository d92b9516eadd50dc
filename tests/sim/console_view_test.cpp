// The console's live picture: what it keeps per agent, across reconnections, which ONUs are
// stale, its layout, and how it fits a screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/console/view.h"

namespace {

using console::Decoded;
using namespace std::chrono_literals;

// The two ONU addresses differ in the last byte alone, 3 and 4, which the stale test also uses as
// their ONU numbers.
const console::Mac kDevice = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const console::Mac kOnuA = {0x70, 0xb3, 0xd5, 0x01, 0x02, 0x03};
const console::Mac kOnuB = {0x70, 0xb3, 0xd5, 0x01, 0x02, 0x04};

// Builds an already decoded frame, so no wire bytes or real checksum are involved. The body is not
// matched against the type; the caller has to pair them.
Decoded report(uint16_t type, decltype(Decoded::body) body, bool crc_ok = true) {
    Decoded d;
    d.head = type;
    d.mac = kDevice;
    d.crc_ok = crc_ok;
    d.body = std::move(body);
    return d;
}

// The text must end with a newline: the loop stops when the position after the last newline equals
// the size. "a\nb\n" gives "a" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class ConsoleView : public ::testing::Test {
protected:
    // Read once per test and used for both frame times and rendering, so ages come out exact
    // however long the test runs. A frame at t0 - 150s shows as 2m.
    console::WallTime t0 = std::chrono::system_clock::now();
    console::LiveView view;

    bool shows(const std::string& text) const { return picture().find(text) != std::string::npos; }
    std::string picture() const { return view.render(t0, "title"); }
    std::string at(console::WallTime t) const { return console::clock_text(t, false); }
    // A single board (device type 2) in slot 1, with code 00ab and its PON count twice.
    static console::SlotInfo board(uint8_t pons, uint8_t pons_again) {
        console::SlotInfo slots;
        slots.device_type = 2;
        slots.slots[0] = {1, "00ab", pons, pons_again};
        return slots;
    }

    // The extra value is left at its default, which the layout test sees as "extra 0".
    console::BaseInfo base() const {
        console::BaseInfo b;
        b.model = "RY9000-8 EPON chassis OLT";
        b.app_version = "V2.1.3";
        b.hw_version = "H1.0";
        b.serial = "RY9K00012345";
        b.date = "2024-03-01";
        b.name = "OLT-01";
        b.description = "Lab rack 4";
        b.location = "Room 3";
        b.ip = "192.168.1.100";
        b.gw = "192.168.1.1";
        b.nm = "255.255.255.0";
        b.vlan = 100;
        return b;
    }
    // An eight-card chassis, four PONs a card, `per_pon` ONUs on each, reported once at `t`.
    void chassis(unsigned per_pon, console::WallTime t) {
        view.opened(1, "127.0.0.1:40312", t);
        console::SlotInfo slots;
        slots.device_type = 1;
        for (auto& s : slots.slots) s = {1, "9a04", 4, 4};
        view.frame(1, report(0xA001, slots), t);
        view.frame(1, report(0xA003, base()), t);
        for (uint8_t slot = 1; slot <= 8; ++slot)
            for (uint8_t pon = 1; pon <= 4; ++pon)
                for (unsigned n = 1; n <= per_pon; ++n) {
                    // Slot, PON and ONU number are part of the address, so no two ONUs of the
                    // chassis share one.
                    console::Mac m = {0x5c, 0x1c, 0x3d, slot, pon, static_cast<uint8_t>(n)};
                    view.frame(1, report(0xA002, console::OnuInfo{m, slot, pon, static_cast<uint8_t>(n), "6401", 1,
                                                                  "ONU-" + std::to_string(n)}),
                               t);
                }
        // These bodies carry no ONU. They put more types on the Reports line and leave the ONU
        // total at 32 times per_pon.
        for (uint16_t type : {0xA004, 0xA005, 0xA006, 0xA009})
            view.frame(1, report(type, console::PonReport{1, 1}), t);
        // Three commands are sent and each of the three calls below settles one of them.
        for (int i = 0; i < 3; ++i) view.sent(1);
        view.returned(1, true);
        view.returned(1, false);
        view.not_returned(1);
    }
};

TEST_F(ConsoleView, Layout) {
    view.opened(1, "127.0.0.1:5000", t0);
    view.frame(1, report(0xA001, board(4, 5)), t0 - 3s);
    console::BaseInfo b = base();
    b.location = "Rack \x1b[2J";  // the terminal gets no control sequence from the wire
    view.frame(1, report(0xA003, b), t0);
    view.frame(1, report(0xA002, console::OnuInfo{kOnuB, 1, 2, 6, "ab13", 1, "room 102"}), t0 - 150s);
    view.frame(1, report(0xA002, console::OnuInfo{kOnuA, 1, 2, 5, "ab12", 1, "room 101"}), t0);
    // The status report updates the same ONU, not a second one.
    view.frame(1, report(0xA006, console::OnuStatus{1, 2, kOnuB, 0, 1, 6, "room 102"}), t0 - 130s);
    view.frame(1, report(0xA006, console::OnuStatus{1, 2, kOnuB, 0, 1, 6, "room 102"}, false), t0);
    view.sent(1);
    view.returned(1, true);

    console::Mac mac;
    ASSERT_TRUE(view.device_mac(1, mac));
    EXPECT_EQ(mac, kDevice);
    EXPECT_EQ(picture(),
              "title   " + at(t0) + "\n"
              "Agent 00:1a:2b:3c:4d:5e   connection #1 from 127.0.0.1:5000 since " + at(t0) + "\n"
              "  Model     \"RY9000-8 EPON chassis OLT\"   device type 2 (RY6200)  extra 0\n"
              "  Versions  app \"V2.1.3\"  hw \"H1.0\"  serial \"RY9K00012345\"  date \"2024-03-01\"\n"
              "  Name      \"OLT-01\"   description \"Lab rack 4\"   location \"Rack \\x1b[2J\"\n"
              "  Addresses ip \"192.168.1.100\"  gw \"192.168.1.1\"  nm \"255.255.255.0\"  VLAN 100\n"
              "  Slot  status  code    PONs  ONUs per PON: count (of them in state 1)\n"
              "  1     1       \"00ab\"  4/5   2: 2 (1)\n"
              "  Reports   A001 1 (3s)  A002 2 (0s)  A003 1 (0s)  A006 1 (2m, 1 bad)\n"
              "  Commands  1 sent, 1 returned unchanged, 0 changed, 0 not returned\n"
              "  ONU list  state 1 online, 0 offline/dying/rejected; stale: not in last cycle\n"
              "    slot/PON no   MAC                code   state   seen     name\n"
              "    1/2      5    70:b3:d5:01:02:03  \"ab12\" 1       0s ago   \"room 101\"\n"
              "    1/2      6    70:b3:d5:01:02:04  \"ab13\" 0       2m ago   \"room 102\"\n");

    // A short list cuts the ONU list, and only that.
    std::string cut = view.render(t0, "title", 1);
    EXPECT_NE(cut.find("room 101"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("room 102"), std::string::npos) << cut;
    EXPECT_NE(cut.find("    ... 1 more ONUs\n"), std::string::npos) << cut;
    EXPECT_NE(cut.find("  Commands  1 sent"), std::string::npos) << cut;
}

TEST_F(ConsoleView, AgentKeepsItsPictureAcrossReconnection) {
    view.opened(1, "127.0.0.1:5000", t0);
    view.frame(1, report(0xA003, base()), t0);
    view.closed(1, "peer", t0);
    EXPECT_TRUE(shows("DISCONNECTED (peer)")) << picture();
    console::Mac mac;
    // The picture outlives the connection, but a closed connection no longer gives a device
    // address.
    EXPECT_FALSE(view.device_mac(1, mac));

    // A new connection belongs to no agent until a good frame names its device, so it is shown by
    // itself. The bad frame below is counted but does not tie it to the agent.
    view.opened(2, "127.0.0.1:5001", t0);
    EXPECT_TRUE(shows("Connection #2 from 127.0.0.1:5001")) << picture();
    view.frame(2, report(0xA009, console::PonReport{1, 1}, false), t0);
    EXPECT_TRUE(shows("no good frame yet (1 with a bad CRC)")) << picture();
    view.frame(2, report(0xA009, console::PonReport{1, 1}), t0);
    EXPECT_TRUE(shows("connection #2 from 127.0.0.1:5001")) << picture();
    // The name was sent on connection 1 and not repeated on connection 2, so it can only come from
    // the kept picture.
    EXPECT_TRUE(shows("  Name      \"OLT-01\"")) << picture();
    EXPECT_FALSE(shows("DISCONNECTED")) << picture();
}

// The line a fleet parses per agent: every count, the last report's time to the millisecond
// (rounded, also across a second), and the identity once A003 has come.
TEST_F(ConsoleView, StatisticsLinePerAgent) {
    const console::WallTime t = console::WallTime{} + std::chrono::microseconds(1700000000999600);
    view.opened(7, "127.0.0.1:5000", t);
    EXPECT_EQ([&] { std::string s; view.stats_lines(s); return s; }(), "");
    view.frame(7, report(0xA009, console::PonReport{1, 1}), t - 2s);
    for (int i = 0; i < 12; ++i) view.frame(7, report(0xA005, console::PonReport{1, 1, true}), t - 1s);
    view.frame(7, report(0xA003, base()), t);
    view.frame(7, report(0xA003, base(), false), t + 5s);  // a bad frame is not a report
    std::string lines = "kept ";
    view.stats_lines(lines);
    EXPECT_EQ(lines, "kept agent 00:1a:2b:3c:4d:5e conns=1 open=1 conn=7 last=1700000001.000 A003=1 A005=12 A009=1 "
                     "name=\"OLT-01\" serial=\"RY9K00012345\" ip=\"192.168.1.100\"\n");
    view.closed(7, "peer", t);
    lines.clear();
    view.stats_lines(lines);
    EXPECT_TRUE(lines.starts_with("agent 00:1a:2b:3c:4d:5e conns=1 open=0 conn=0 last=1700000001.000 ")) << lines;
}

// Each cycle starts with A001 and mentions every ONU the agent knows: one missing from a whole
// cycle (a disabled card's, say) is stale, shown so, and left out of the counts.
TEST_F(ConsoleView, OnusMissingFromAWholeCycleAreStale) {
    view.opened(1, "127.0.0.1:5000", t0);
    const console::SlotInfo slots = board(4, 4);
    auto cycle = [&](std::vector<console::Mac> onus) {
        view.frame(1, report(0xA001, slots), t0);
        for (const auto& m : onus) view.frame(1, report(0xA002, console::OnuInfo{m, 1, 2, m[5], "ab12", 1, "x"}), t0);
    };
    cycle({kOnuA, kOnuB});
    cycle({kOnuA});
    EXPECT_TRUE(shows("  1     1       \"00ab\"  4     2: 2 (2)\n")) << "only the cycle under way lacks B\n" << picture();
    cycle({kOnuA});
    EXPECT_TRUE(shows("  1     1       \"00ab\"  4     2: 1 (1)  1 stale\n")) << picture();
    EXPECT_TRUE(shows("70:b3:d5:01:02:04  \"ab12\" 1 stale")) << picture();
    cycle({kOnuA, kOnuB});
    EXPECT_TRUE(shows("  1     1       \"00ab\"  4     2: 2 (2)\n")) << "B is back\n" << picture();
    EXPECT_FALSE(shows("stale\n")) << picture();
}

// An RY6200's ONUs carry their MAC as a name: with the longest state and age, its row still fits
// 80 columns whole.
TEST_F(ConsoleView, AnOnuRowFitsEightyColumns) {
    view.opened(1, "127.0.0.1:5000", t0);
    const console::SlotInfo slots = board(4, 4);
    view.frame(1, report(0xA001, slots), t0 - 119s);
    view.frame(1, report(0xA002, console::OnuInfo{kOnuA, 1, 2, 128, "6401", 1, "70:B3:D5:01:02:03"}), t0 - 119s);
    view.frame(1, report(0xA001, slots), t0);
    view.frame(1, report(0xA001, slots), t0);  // a whole cycle without it: stale
    const std::string row = "    1/2      128  70:b3:d5:01:02:03  \"6401\" 1 stale 119s ago \"70:B3:D5:01:02:03\"";
    EXPECT_TRUE(shows(row + "\n")) << picture();
    EXPECT_EQ(row.size(), 80u);
}

// The chassis of the demo fits 80 x 24 with every section; the ONU list gets what is left.
TEST_F(ConsoleView, FitsTheScreen) {
    // 8 slots x 4 PONs x 12 ONUs make 384, the number expected in the "no room" line.
    chassis(12, t0);
    const std::string whole = view.render(t0, "mgmt_console 127.0.9.1:1126   1 connection");
    // A limit of 0 drops the ONU rows. The other lines are measured before any fitting to a width,
    // so one that is too long shows up here.
    for (const std::string& l : lines_of(view.render(t0, "mgmt_console 127.0.9.1:1126   1 connection", 0)))
        EXPECT_LE(l.size(), 80u) << "cut on an 80-column screen: " << l;

    // From 24 rows up, 21 lines go to everything but ONU rows: 24 leaves 3, 30 leaves 9 and 50
    // leaves 29. At 20 rows a single line replaces the list, giving 19 lines.
    struct screen {
        size_t cols, rows, onus_shown, lines;
    } screens[] = {{80, 24, 3, 24}, {80, 30, 9, 30}, {132, 50, 29, 50}, {40, 10, 0, 10}, {80, 20, 0, 19}};
    for (const auto& s : screens) {
        const std::string fit = view.fitted(t0, "mgmt_console 127.0.9.1:1126   1 connection", s.cols, s.rows);
        const std::vector<std::string> lines = lines_of(fit);
        EXPECT_EQ(lines.size(), s.lines) << s.cols << "x" << s.rows << "\n" << fit;
        for (const std::string& l : lines) EXPECT_LE(l.size(), s.cols) << l;
        // Counts ONU rows by their indent and the address prefix set in chassis(), which leaves
        // out the column heading and the "more ONUs" line.
        const size_t onus = static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("    ", 0) == 0 && l.find("5c:1c:3d:") != std::string::npos;
        }));
        EXPECT_EQ(onus, s.onus_shown) << s.cols << "x" << s.rows << "\n" << fit;
        if (s.rows == 20) {
            EXPECT_EQ(lines.back(), "  ONU list  384 ONUs, no room here (view prints them)") << "the list has no room";
        }
        // Smaller screens have no room for all sections, so there the line count and width are
        // what is checked.
        if (s.rows < 24) continue;
        for (const char* section : {"mgmt_console ", "Agent ", "  Model ", "  Slot ", "  8  ", "  Reports ",
                                    "  Commands  3 sent", "  ONU list ", "more ONUs"})
            EXPECT_NE(fit.find(section), std::string::npos) << section << "\n" << fit;
    }
    // What the screen leaves out of the list is only cut, never changed.
    EXPECT_EQ(whole.rfind(view.fitted(t0, "mgmt_console 127.0.9.1:1126   1 connection", 200, 16), 0), 0u);
}

}  // namespace
