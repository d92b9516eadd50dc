// The report oracle on a small chassis model: right frames pass, each kind of wrong field is
// caught with a line that names it, the changes of returned control frames are followed, and a
// transition window accepts the old or the new value but nothing else.
#include "sim/console/verify.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "sim/console/command.h"
#include "tests/sim/console_oracle_frames.h"

namespace {

using namespace std::chrono_literals;
using console::Decoded;
using console::Mac;
using console::Verifier;
using console::VerifyTime;

const char kModel[] = R"(product_code RY9000
model_string Test chassis
app_version V1.2
date_text 2024-01-02 03:04:05 UTC
name olt-a
description desc-a
location loc-a
mac 00:1a:2b:3c:4d:5e
ip 10.0.0.2
gw 10.0.0.1
nm 255.255.255.0
vlan 100
extra_value 7
hw_version HW1
serial_number SN1
card 1 code=9a04 pons=2
card 2 code=9a05 pons=1 status=2
onu 1/1 mac=02:00:00:00:01:01 no=3 code=1f2e name=alpha
onu 1/2 mac=02:00:00:00:01:02 no=1 state=offline
onu 2/1 mac=02:00:00:00:02:01 name=beta
)";

const Mac kDevice = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const Mac kAlpha = {0x02, 0, 0, 0, 0x01, 0x01};
const Mac kNameless = {0x02, 0, 0, 0, 0x01, 0x02};
const Mac kBeta = {0x02, 0, 0, 0, 0x02, 0x01};
const VerifyTime t0 = VerifyTime{} + 1h;
constexpr auto kWindow = 10s;

Decoded envelope(uint16_t head, size_t length) { return console_test::envelope(kDevice, head, length); }

// The frames the agent sends for kModel, right in every field.
Decoded slot_info() {
    Decoded d = envelope(0xA001, 99);
    console::SlotInfo s;
    s.device_type = 1;
    for (auto& b : s.slots) b = {0, "0000", 0, 0};
    s.slots[0] = {1, "9a04", 2, 2};
    s.slots[1] = {2, "9a05", 1, 1};
    d.body = s;
    return d;
}
Decoded base_info() {
    Decoded d = envelope(0xA003, 442);
    d.body = console::BaseInfo{"Test chassis", "V1.2", "HW1", "SN1", "2024-01-02 03:04", "olt-a", "desc-a", "loc-a",
                               "10.0.0.2", "10.0.0.1", "255.255.255.0", 100, 7};
    return d;
}
Decoded onu_info(const Mac& onu = kAlpha) {
    Decoded d = envelope(0xA002, 82);
    d.body = onu == kAlpha ? console::OnuInfo{onu, 1, 1, 3, "1f2e", 1, "alpha"}
                           : console::OnuInfo{onu, 1, 2, 1, "0000", 0, "02:00:00:00:01:02"};
    return d;
}
Decoded onu_status() {
    Decoded d = envelope(0xA006, 103);
    d.body = console::OnuStatus{1, 1, kAlpha, 1, 1, 3, "alpha"};
    return d;
}
Decoded pon_report() {
    Decoded d = envelope(0xA009, 52);
    d.body = console::PonReport{1, 2, false, {}};
    return d;
}
Decoded beta_info() {
    Decoded d = envelope(0xA002, 82);
    d.body = console::OnuInfo{kBeta, 2, 1, 1, "0000", 1, "beta"};
    return d;
}

struct Oracle {
    explicit Oracle(const std::string& text = kModel) { v.add_model(console_test::parsed(text)); }
    // Each frame on a connection of its own: its fields alone, not where it stands in a cycle.
    std::string check(const Decoded& d, VerifyTime t = t0) { return v.uplink(++conn_, d, t); }
    // The frame of a console command, as the agent returns it.
    void command(const std::string& line, VerifyTime t) {
        console::Command cmd;
        std::string error;
        ASSERT_TRUE(console::parse_command(line, cmd, error)) << error;
        const console::Bytes f = console::build_frame(cmd, kDevice);
        v.returned(1, ++sent_, f.data(), f.size(), t);
    }
    Verifier v{kWindow, 3};
    uint64_t sent_ = 0;
    unsigned conn_ = 0;
};

TEST(ConsoleVerify, RightFramesOfEveryTypePass) {
    Oracle o;
    for (const Decoded& d : {slot_info(), base_info(), onu_info(), onu_info(kNameless), onu_status(), pon_report()})
        EXPECT_EQ(o.check(d), "") << d.name;
    EXPECT_EQ(o.v.checked(), 6u);
    EXPECT_EQ(o.v.wrong(), 0u);
}

struct WrongCase {
    const char* what;
    std::function<Decoded()> frame;
    const char* line;  // what the wrong line must say
};

template <class Body>
std::function<Decoded()> with(Decoded (*make)(), std::function<void(Body&)> change) {
    return [=] {
        Decoded d = make();
        change(std::get<Body>(d.body));
        return d;
    };
}

class ConsoleVerifyWrong : public testing::TestWithParam<WrongCase> {};

TEST_P(ConsoleVerifyWrong, IsCaughtAndSaysWhat) {
    Oracle o;
    const std::string line = o.check(GetParam().frame());
    EXPECT_NE(line.find(GetParam().line), std::string::npos) << line;
    EXPECT_EQ(o.v.wrong(), 1u);
}

using console::BaseInfo;
using console::OnuInfo;
using console::OnuStatus;
using console::PonReport;
using console::SlotInfo;

INSTANTIATE_TEST_SUITE_P(
    EachField, ConsoleVerifyWrong,
    testing::Values(
        WrongCase{"bad crc",
                  [] {
                      Decoded d = onu_info();
                      d.crc_ok = false;
                      return d;
                  },
                  "expected a good CRC, got crc_calc="},
        WrongCase{"device mac",
                  [] {
                      Decoded d = base_info();
                      d.mac[5] = 0x5f;
                      return d;
                  },
                  "expected mac=00:1a:2b:3c:4d:5e, got 00:1a:2b:3c:4d:5f"},
        WrongCase{"short body",
                  [] {
                      Decoded d = envelope(0xA002, 82);
                      d.length = 81;
                      return d;
                  },
                  "expected len=82, got 81"},
        WrongCase{"padding", [] { Decoded d = pon_report(); d.pad_nonzero = 12; return d; }, "byte 12 is not zero"},
        WrongCase{"a byte after a name's end", [] { Decoded d = onu_info(); d.text_tail = 60; return d; },
                  "byte 60 after the end of a text field is not zero"},
        WrongCase{"device type", with<SlotInfo>(slot_info, [](SlotInfo& s) { s.device_type = 2; }),
                  "expected device_type=1, got 2"},
        WrongCase{"slot status", with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[1].status = 1; }),
                  "expected slot2.status=2, got 1"},
        WrongCase{"slot code", with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[0].code = "9a05"; }),
                  "expected slot1.code=\"9a04\", got \"9a05\""},
        WrongCase{"slot pons", with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[0].pon_count = s.slots[0].pon_count_again = 4; }),
                  "expected slot1.pons=2, got 4"},
        WrongCase{"second pon count", with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[0].pon_count_again = 3; }),
                  "expected slot1.pons_again=2, got 3"},
        WrongCase{"a card where there is none",
                  with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[4] = {1, "9a04", 4, 4}; }),
                  "expected slot5.status=0, got 1"},
        WrongCase{"base name", with<BaseInfo>(base_info, [](BaseInfo& b) { b.name = "olt-b"; }),
                  "expected name=\"olt-a\", got \"olt-b\""},
        WrongCase{"serial", with<BaseInfo>(base_info, [](BaseInfo& b) { b.serial = "SN2"; }),
                  "expected serial=\"SN1\", got \"SN2\""},
        WrongCase{"vlan", with<BaseInfo>(base_info, [](BaseInfo& b) { b.vlan = 25600; }), "expected vlan=100, got 25600"},
        WrongCase{"onu under another pon", with<OnuInfo>([] { return onu_info(); }, [](OnuInfo& x) { x.pon = 2; }),
                  "A002 slot=1 pon=2 onu_mac=02:00:00:00:01:01: expected slot/pon=1/1, got 1/2"},
        WrongCase{"onu under another slot", with<OnuStatus>(onu_status, [](OnuStatus& x) { x.slot = 2; }),
                  "expected slot/pon=1/1, got 2/1"},
        WrongCase{"unknown onu", with<OnuInfo>([] { return onu_info(); }, [](OnuInfo& x) { x.mac[5] = 9; }),
                  "no ONU with MAC 02:00:00:00:01:09 in the model"},
        WrongCase{"onu number", with<OnuInfo>([] { return onu_info(); }, [](OnuInfo& x) { x.onu_no = 4; }),
                  "expected onu_no=3, got 4"},
        WrongCase{"onu code", with<OnuInfo>([] { return onu_info(); }, [](OnuInfo& x) { x.code = "1f2f"; }),
                  "expected code=\"1f2e\", got \"1f2f\""},
        WrongCase{"onu state", with<OnuStatus>(onu_status, [](OnuStatus& x) { x.state = 0; }), "expected state=1, got 0"},
        WrongCase{"onu name", with<OnuStatus>(onu_status, [](OnuStatus& x) { x.name = "beta"; }),
                  "expected onu_name=\"alpha\", got \"beta\""},
        WrongCase{"nameless onu shows its mac", with<OnuInfo>([] { return onu_info(kNameless); }, [](OnuInfo& x) { x.name = ""; }),
                  "expected onu_name=\"02:00:00:00:01:02\", got \"\""},
        WrongCase{"status marker", with<OnuStatus>(onu_status, [](OnuStatus& x) { x.marker = 0; }), "expected marker=1, got 0"},
        WrongCase{"onu of a disabled card", beta_info, "card 2 is not up (status 2)"},
        WrongCase{"pon beyond the card's count", with<PonReport>(pon_report, [](PonReport& r) { r.pon = 3; }),
                  "slot/pon 1/3 is not reported"},
        WrongCase{"statistics counters", [] { Decoded d = envelope(0xA004, 60); d.body = PonReport{1, 1, true, {0, 0, 5, 0, 0, 0}}; return d; },
                  "expected counters all zero"}),
    [](const testing::TestParamInfo<WrongCase>& i) {
        std::string n;
        for (const char* c = i.param.what; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return n;
    });

// A product that sends no ONU reports and zero identity: frames that a RY6400 never sends are
// wrong, and one that does not name the ONUs shows their MACs.
TEST(ConsoleVerify, FollowsTheProductsReportRules) {
    std::string single = kModel;
    single.replace(single.find("RY9000"), 6, "RY6400");
    Oracle small(single);
    EXPECT_NE(small.check(onu_info()).find("this product sends no A002"), std::string::npos);
    EXPECT_NE(small.check(base_info()).find("expected model=\"\", got \"Test chassis\""), std::string::npos);
    Decoded zero = envelope(0xA003, 442);
    zero.body = BaseInfo{};
    EXPECT_EQ(small.check(zero), "");

    std::string board = kModel;
    board.replace(board.find("RY9000"), 6, "RY6200");
    Oracle named(board);
    EXPECT_NE(named.check(onu_info()).find("expected onu_name=\"02:00:00:00:01:01\", got \"alpha\""), std::string::npos);
    Decoded mac_named = onu_info();
    std::get<OnuInfo>(mac_named.body).name = "02:00:00:00:01:01";
    EXPECT_EQ(named.check(mac_named), "");
}

// Until a slot's reply is cached the agent reports its block as zero: accepted while the agent
// may still be in its first poll pass (the window from the connection's first frame) and the
// slot has not been seen filled on the connection; again on a new connection (a new agent).
TEST(ConsoleVerify, AZeroSlotBlockIsAcceptedOnlyBeforeTheFirstPollFilledIt) {
    Oracle o;
    Decoded zero = envelope(0xA001, 99);
    SlotInfo s;
    s.device_type = 1;
    for (auto& b : s.slots) b = {0, "0000", 0, 0};
    zero.body = s;
    // One 0xA001 a cycle, each 6 s apart.
    EXPECT_EQ(o.v.uplink(1, zero, t0), "");
    EXPECT_EQ(o.v.uplink(1, slot_info(), t0 + 6s), "");
    EXPECT_NE(o.v.uplink(1, zero, t0 + 12s).find("expected slot1.status=1, got 0"), std::string::npos);
    o.v.closed(1);
    EXPECT_EQ(o.v.uplink(2, zero, t0 + 20s), "");
    EXPECT_EQ(o.v.uplink(2, zero, t0 + 26s), "");
    EXPECT_NE(o.v.uplink(2, zero, t0 + 32s).find("expected slot1.status=1, got 0"), std::string::npos)
        << "never filled once the first poll pass is over";
}

struct ChangeCase {
    const char* what;
    const char* command;
    std::function<Decoded()> before, after;  // what the model shows before and after it
};

// A commanded change: before the frame returns only the old value is right; from then on, for
// the transition window, the old or the new; after it only the new; anything else never.
class ConsoleVerifyChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(ConsoleVerifyChange, OldOrNewInTheWindowThenOnlyNew) {
    const ChangeCase& c = GetParam();
    Oracle o;
    EXPECT_EQ(o.check(c.before(), t0), "");
    EXPECT_NE(o.check(c.after(), t0), "") << "the new value before the command";
    o.command(c.command, t0 + 1s);
    EXPECT_EQ(o.check(c.before(), t0 + 2s), "");
    EXPECT_EQ(o.check(c.after(), t0 + 2s), "");
    EXPECT_EQ(o.check(c.before(), t0 + 1s + kWindow), "") << "old value at the window's end";
    EXPECT_NE(o.check(c.before(), t0 + 2s + kWindow), "") << "old value after the window";
    EXPECT_EQ(o.check(c.after(), t0 + 2s + kWindow), "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ConsoleVerifyChange,
    testing::Values(
        ChangeCase{"set_name", "set name olt-new", base_info,
                   with<BaseInfo>(base_info, [](BaseInfo& b) { b.name = "olt-new"; })},
        ChangeCase{"set_description", "set description far away", base_info,
                   with<BaseInfo>(base_info, [](BaseInfo& b) { b.description = "far away"; })},
        ChangeCase{"set_location_by_op", "olt op 6 hall 2", base_info,
                   with<BaseInfo>(base_info, [](BaseInfo& b) { b.location = "hall 2"; })},
        ChangeCase{"card_disable", "card 1 disable", slot_info,
                   with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[0].status = 2; })},
        ChangeCase{"card_enable", "card 2 enable", slot_info,
                   with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[1].status = 1; })},
        ChangeCase{"onu_rename", "onu 1/1 02:00:00:00:01:01 rename gamma", onu_status,
                   with<OnuStatus>(onu_status, [](OnuStatus& x) { x.name = "gamma"; })},
        ChangeCase{"onu_rename_to_nothing_shows_the_mac", "onu 1/1 02:00:00:00:01:01 rename \"\"", onu_status,
                   with<OnuStatus>(onu_status, [](OnuStatus& x) { x.name = "02:00:00:00:01:01"; })}),
    [](const testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.what); });

// Reboots follow the virtual OLT's rules: down for reboot_polls polls, then up whatever they
// were; a factory restore puts the model's name back and reboots.
TEST(ConsoleVerify, RebootsShowDownThenUp) {
    Oracle o;
    const Decoded rebooting = with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[1].status = 3; })();
    const Decoded up = with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[1].status = 1; })();
    EXPECT_NE(o.check(rebooting, t0), "");
    o.command("card 2 reboot", t0);
    // Down for up to three polls, each at most a window apart, and seen up to a window later.
    EXPECT_EQ(o.check(rebooting, t0 + 3 * kWindow), "");
    EXPECT_EQ(o.check(rebooting, t0 + 4 * kWindow), "");
    EXPECT_NE(o.check(rebooting, t0 + 4 * kWindow + 1s), "");
    EXPECT_EQ(o.check(up, t0 + 4 * kWindow + 1s), "");
    EXPECT_EQ(o.check(beta_info(), t0 + 4 * kWindow + 1s), "") << "the enabled card lists its ONUs again";

    const Decoded alpha_offline = with<OnuInfo>([] { return onu_info(); }, [](OnuInfo& x) { x.state = 0; })();
    o.command("onu 1/1 02:00:00:00:01:01 rename gamma", t0);
    o.command("onu 1/1 02:00:00:00:01:01 factory", t0 + 100s);
    EXPECT_EQ(o.check(alpha_offline, t0 + 101s), "");
    EXPECT_EQ(o.check(onu_info(), t0 + 101s), "") << "named alpha again";
    EXPECT_NE(o.check(with<OnuInfo>([] { return onu_info(); }, [](OnuInfo& x) { x.name = "gamma"; })(), t0 + 111s), "");

    // An ONU the model starts offline is online after a reboot.
    const Decoded nameless_online = with<OnuInfo>([] { return onu_info(kNameless); }, [](OnuInfo& x) { x.state = 1; })();
    EXPECT_NE(o.check(nameless_online, t0), "");
    o.command("onu 1/2 02:00:00:00:01:02 reboot", t0);
    EXPECT_EQ(o.check(nameless_online, t0 + 1s), "");
    EXPECT_EQ(o.check(onu_info(kNameless), t0 + 4 * kWindow), "");
    EXPECT_NE(o.check(onu_info(kNameless), t0 + 4 * kWindow + 1s), "");
}

// Changes of the model that come from elsewhere than a control frame (the calls a scripted
// network feeds): an ONU joins, one leaves, a card is pulled.
TEST(ConsoleVerify, ModelChangesFromOutsideAreFollowed) {
    Oracle o;
    console::ExpectedDevice& e = *o.v.device(kDevice);
    vold::onu fresh;
    fresh.mac = {0x02, 0, 0, 0, 0x01, 0x03};
    fresh.no = 7;
    fresh.name = "delta";
    Decoded joined = envelope(0xA002, 82);
    joined.body = OnuInfo{fresh.mac, 1, 2, 7, "0000", 1, "delta"};
    EXPECT_NE(o.check(joined, t0), "");
    e.onu_join(1, 2, fresh, t0 + 1s);
    EXPECT_EQ(o.check(joined, t0 + 2s), "");
    std::get<OnuInfo>(joined.body).onu_no = 0;
    EXPECT_NE(o.check(joined, t0 + 2s), "") << "no earlier value for a new ONU";

    e.onu_leave(*e.onu(1, 1, kAlpha), t0);
    EXPECT_EQ(o.check(onu_info(), t0 + kWindow), "");
    EXPECT_NE(o.check(onu_info(), t0 + kWindow + 1s).find("no longer in the model"), std::string::npos);

    e.card_change(1, 0, 0, 0, t0);
    const Decoded pulled = with<SlotInfo>(slot_info, [](SlotInfo& s) { s.slots[0] = {0, "0000", 0, 0}; })();
    EXPECT_EQ(o.check(pulled, t0 + 1s), "");
    EXPECT_NE(o.check(slot_info(), t0 + kWindow + 1s).find("expected slot1.status=0, got 1"), std::string::npos);
    EXPECT_NE(o.check(onu_status(), t0 + kWindow + 1s).find("card 1 is not up"), std::string::npos);
}

// An ONU reported where the model has none with its MAC names every place that has one, in slot
// and PON order whatever the order they joined in.
TEST(ConsoleVerify, AnOnuElsewhereNamesEveryPlaceOfItsMac) {
    Oracle o;
    console::ExpectedDevice& e = *o.v.device(kDevice);
    vold::onu roaming;
    roaming.mac = {0x02, 0, 0, 0, 0x09, 0x09};
    for (auto [slot, pon] : {std::pair{2, 4}, {1, 2}, {2, 1}, {1, 4}, {2, 3}})
        e.onu_join(static_cast<uint8_t>(slot), static_cast<uint8_t>(pon), roaming, t0);
    Decoded d = envelope(0xA002, 82);
    d.body = OnuInfo{roaming.mac, 1, 1, 0, "0000", 1, ""};
    EXPECT_NE(o.check(d, t0 + 1s).find("expected slot/pon=1/2,1/4,2/1,2/3,2/4, got 1/1"), std::string::npos) << o.check(d, t0 + 1s);
}

// Frames the agent refuses change nothing: another device's MAC, an empty slot, a PON id the
// agent does not take, an ONU that is not on that PON, an opcode that sends no request.
TEST(ConsoleVerify, RefusedCommandsChangeNothing) {
    Oracle o;
    for (const char* line : {"mac=00:1a:2b:3c:4d:5f set name other", "card 5 disable", "card 1 factory",
                             "onu 1/5 02:00:00:00:01:01 rename x", "onu 1/2 02:00:00:00:01:01 rename x",
                             "onu 1/1 02:00:00:00:01:01 remove", "olt reboot"})
        o.command(line, t0);
    const VerifyTime later = t0 + 2 * kWindow;
    EXPECT_EQ(o.check(base_info(), later), "");
    EXPECT_EQ(o.check(slot_info(), later), "");
    EXPECT_EQ(o.check(onu_info(), later), "");
    EXPECT_EQ(o.check(onu_status(), later), "");
}

// The other two texts of a set come from what the agent holds, the name cut to 32 bytes.
TEST(ConsoleVerify, ASetKeepsTheOtherTextsAndCutsTheNameTo32Bytes) {
    const std::string long_name(40, 'n');
    std::string text = kModel;
    text.replace(text.find("name olt-a"), 10, "name " + long_name);
    Oracle o(text);
    o.command("set name short", t0);
    o.command("set location hall 9", t0 + 1s);
    Decoded d = with<BaseInfo>(base_info, [](BaseInfo& b) {
        b.name = "short";
        b.location = "hall 9";
    })();
    EXPECT_EQ(o.check(d, t0 + 2s + kWindow), "");

    Oracle cut(text);
    cut.command("set description d2", t0);
    d = with<BaseInfo>(base_info, [&](BaseInfo& b) {
        b.name = long_name.substr(0, 32);
        b.description = "d2";
    })();
    EXPECT_EQ(cut.check(d, t0 + 2s + kWindow), "");
}

// With several models each device is checked against its own; a device in none is wrong; bytes
// that are no frame count as wrong frames; the counts reach the statistics lines.
TEST(ConsoleVerify, SeveralModelsByDeviceMacAndCounts) {
    Verifier v{kWindow, 3};
    v.add_model(console_test::parsed(kModel));
    std::string other = kModel;
    other.replace(other.find("mac 00:1a:2b:3c:4d:5e"), 21, "mac 00:1a:2b:3c:4d:60");
    other.replace(other.find("name olt-a"), 10, "name olt-z");
    v.add_model(console_test::parsed(other));
    EXPECT_EQ(v.uplink(1, base_info(), t0), "");
    Decoded z = with<BaseInfo>(base_info, [](BaseInfo& b) { b.name = "olt-z"; })();
    z.mac[5] = 0x60;
    EXPECT_EQ(v.uplink(2, z, t0), "");
    z.mac[5] = 0x61;
    EXPECT_NE(v.uplink(3, z, t0).find("no model has device mac=00:1a:2b:3c:4d:61"), std::string::npos);
    EXPECT_EQ(v.broken(1, "stream: 7 bytes that start no frame"), "stream: 7 bytes that start no frame");
    EXPECT_EQ(v.stats_lines(),
              "verify checked=4 wrong=2 missing=0 cycles=0\n"
              "verify_agent 00:1a:2b:3c:4d:5e checked=2 wrong=1 missing=0\n"
              "verify_agent 00:1a:2b:3c:4d:60 checked=1 wrong=0 missing=0\n");
}

}  // namespace
