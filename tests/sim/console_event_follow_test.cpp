#include <gtest/gtest.h>

#include <tuple>

#include <set>
#include <string>
#include <vector>

#include "sim/console/event_follow.h"
#include "sim/vold/events.h"
#include "sim/vold/model.h"

namespace {

using console::Decoded;
using console::EventFollower;
using console::FollowedEvent;
using console::Mac;
using State = FollowedEvent::State;

const Mac kDevice = {0x00, 0x1c, 0x3d, 0x90, 0x00, 0x01};
const Mac kOnu1 = {0x5c, 0, 0, 0, 0, 0x01};
const Mac kOnu2 = {0x5c, 0, 0, 0, 0, 0x02};

FollowedEvent logged(uint64_t seq, double at, const std::string& text) {
    char line[256];
    std::snprintf(line, sizeof line, "%llu %.6f +%.3f 00:1c:3d:90:00:01 script %s", static_cast<unsigned long long>(seq),
                  at, at, text.c_str());
    FollowedEvent f;
    EXPECT_TRUE(console::parse_event_log_line(line, f)) << line;
    return f;
}

// A report cycle of device type `type`: 0xA001 with these slot statuses, then 0xA006 for each
// ONU (mac, slot, pon, state, name), then 0xA009.
struct OnuLine {
    Mac mac;
    uint8_t slot, pon, state;
    std::string name;
};
void cycle(EventFollower& f, double t, uint8_t type, std::vector<uint8_t> statuses, const std::vector<OnuLine>& onus) {
    Decoded a;
    a.head = 0xA001;
    a.mac = kDevice;
    console::SlotInfo s;
    s.device_type = type;
    for (size_t n = 0; n < statuses.size(); ++n) s.slots[n].status = statuses[n];
    a.body = s;
    f.frame(a, t);
    for (const auto& o : onus) {
        Decoded d;
        d.head = 0xA006;
        d.mac = kDevice;
        console::OnuStatus st;
        st.mac = o.mac;
        st.slot = o.slot;
        st.pon = o.pon;
        st.state = o.state;
        st.name = o.name;
        d.body = st;
        f.frame(d, t + 5);
    }
    Decoded r;
    r.head = 0xA009;
    r.mac = kDevice;
    f.frame(r, t + 8);
}

const FollowedEvent& by_seq(const EventFollower& f, uint64_t seq) {
    for (const auto& e : f.events())
        if (e.seq == seq) return e;
    static FollowedEvent none;
    ADD_FAILURE() << "no event " << seq;
    return none;
}

TEST(ConsoleEventFollow, LogLinesAreRead) {
    FollowedEvent f;
    ASSERT_TRUE(console::parse_event_log_line(
        "7 1797882304.815353 +0.201 00:1c:3d:62:00:07 script pon cut 1/2", f));
    EXPECT_EQ(f.seq, 7u);
    EXPECT_DOUBLE_EQ(f.at, 1797882304.815353);
    EXPECT_EQ(console::mac_text(f.device), "00:1c:3d:62:00:07");
    EXPECT_EQ(f.text, "pon cut 1/2");
    for (const char* bad : {"", "7 1797882304.8 00:1c:3d:62:00:07 script pon cut 1/2",
                            "7 1797882304.8 +0.2 00:1c:3d:62:00:07 script pon melt 1/2", "x 1 +1 00:1c:3d:62:00:07 ctl card up 1"})
        EXPECT_FALSE(console::parse_event_log_line(bad, f)) << bad;
}

// Each event is shown by the first frame after it with what it changed; frames from before it,
// or with the old value, do not count.
TEST(ConsoleEventFollow, EachEventIsMatchedToTheFirstFrameThatShowsIt) {
    EventFollower f;
    const std::vector<uint8_t> up = {1, 1};
    cycle(f, 100, 1, up, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});
    f.add(logged(1, 110, "onu offline 1/1 5c:00:00:00:00:01"));
    f.add(logged(2, 110, "onu rename 1/1 5c:00:00:00:00:02 newname"));
    f.add(logged(3, 110, "card fail 2"));
    f.add(logged(4, 110, "onu join 1/2 06:00:00:00:00:01"));
    cycle(f, 102, 1, {1, 4}, {{kOnu1, 1, 1, 0, "a"}});  // received before the events: not theirs
    cycle(f, 111, 1, up, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});  // the agent has not polled yet
    EXPECT_EQ(by_seq(f, 1).state, State::pending);
    cycle(f, 122, 1, {1, 4}, {{kOnu1, 1, 1, 0, "a"}, {kOnu2, 1, 1, 1, "newname"}, {{6, 0, 0, 0, 0, 1}, 1, 2, 1, ""}});
    for (uint64_t seq : {1, 2, 3, 4}) ASSERT_EQ(by_seq(f, seq).state, State::shown) << seq;
    EXPECT_DOUBLE_EQ(by_seq(f, 1).shown_at, 127);
    EXPECT_STREQ(by_seq(f, 1).by, "A006");
    EXPECT_DOUBLE_EQ(by_seq(f, 3).shown_at, 122);
    EXPECT_STREQ(by_seq(f, 3).by, "A001");
    // Where: the ONU's slot, PON and MAC; the slot of a card's 0xA001.
    const console::ShownBy onu = by_seq(f, 1).by_frame, slot = by_seq(f, 3).by_frame;
    EXPECT_EQ(std::make_tuple(onu.slot, onu.pon, onu.onu, onu.has_onu), std::make_tuple(1, 1, kOnu1, true));
    EXPECT_EQ(std::make_tuple(slot.slot, slot.pon, slot.has_onu), std::make_tuple(2, 0, false));
    // Each decided once, in the order decided: the card with the cycle's 0xA001, then the ONUs.
    const std::vector<size_t> decided = f.take_decided();
    ASSERT_EQ(decided.size(), 4u);
    EXPECT_EQ(f.events()[decided.front()].seq, 3u);
    EXPECT_TRUE(f.take_decided().empty());

    const auto figures = f.figures();
    ASSERT_FALSE(figures.empty());
    const auto& all = figures.back();
    EXPECT_EQ(all.kind, "all");
    EXPECT_EQ(all.count, 4u);
    EXPECT_EQ(all.shown, 4u);
    EXPECT_DOUBLE_EQ(all.p50, 17);  // latencies 12, 17, 17, 17: nearest rank
    EXPECT_DOUBLE_EQ(all.max, 17);
    EXPECT_EQ(f.figures_by_device().at(kDevice).shown, 4u);
}

TEST(ConsoleEventFollow, WhatNoReportCanShowIsCountedApart) {
    EventFollower f;
    cycle(f, 100, 1, {1}, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 0, "b"}});
    f.add(logged(1, 110, "onu dying 1/1 5c:00:00:00:00:01"));
    f.add(logged(2, 110, "onu offline 1/1 5c:00:00:00:00:01"));  // dying and offline: both state 0
    f.add(logged(3, 110, "onu rejected 1/1 5c:00:00:00:00:02"));  // offline to rejected: state 0
    EXPECT_EQ(by_seq(f, 1).state, State::pending);
    EXPECT_EQ(by_seq(f, 2).state, State::not_visible);
    EXPECT_EQ(by_seq(f, 3).state, State::not_visible);
    EXPECT_EQ(f.take_decided().size(), 2u) << "said at once";

    EventFollower single;  // the RY6200: no names in its reports
    cycle(single, 100, 2, {1}, {{kOnu1, 1, 1, 1, "5C:00:00:00:00:01"}});
    single.add(logged(1, 110, "onu rename 1/1 5c:00:00:00:00:01 x"));
    single.add(logged(2, 110, "card fail 3"));
    EXPECT_EQ(by_seq(single, 1).state, State::not_visible);
    EXPECT_EQ(by_seq(single, 2).state, State::not_visible) << "a single board reports slot 1 only";
}

// An ONU that leaves is shown once a whole cycle that began after its event went by without it.
TEST(ConsoleEventFollow, LeaveIsShownByAWholeCycleWithoutTheOnu) {
    EventFollower f;
    cycle(f, 100, 1, {1}, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});
    f.add(logged(1, 110, "onu leave 1/1 5c:00:00:00:00:01"));
    cycle(f, 111, 1, {1}, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});  // still in the cache
    EXPECT_EQ(by_seq(f, 1).state, State::pending);
    cycle(f, 122, 1, {1}, {{kOnu2, 1, 1, 1, "b"}});
    ASSERT_EQ(by_seq(f, 1).state, State::shown);
    EXPECT_DOUBLE_EQ(by_seq(f, 1).shown_at, 130) << "the 0xA009 after the cycle's ONU reports";
    EXPECT_STREQ(by_seq(f, 1).by, "cycle");
}

// A cut is shown when the last of the PON's ONUs that were up is shown down; its restore when
// every one it took down is up again. An event undone before any report showed it is never shown,
// and neither is the one that undid it: the reports never changed.
TEST(ConsoleEventFollow, CutWaitsForEveryOnuAndAnUndoneEventIsNeverShown) {
    EventFollower f;
    cycle(f, 100, 1, {1}, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});
    f.add(logged(1, 110, "pon cut 1/1"));
    cycle(f, 111, 1, {1}, {{kOnu1, 1, 1, 0, "a"}, {kOnu2, 1, 1, 1, "b"}});
    EXPECT_EQ(by_seq(f, 1).state, State::pending) << "one ONU still up";
    cycle(f, 122, 1, {1}, {{kOnu1, 1, 1, 0, "a"}, {kOnu2, 1, 1, 0, "b"}});
    EXPECT_EQ(by_seq(f, 1).state, State::shown);
    EXPECT_DOUBLE_EQ(by_seq(f, 1).shown_at, 127);
    f.add(logged(2, 130, "pon restore 1/1"));
    cycle(f, 133, 1, {1}, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});
    EXPECT_EQ(by_seq(f, 2).state, State::shown);

    f.add(logged(3, 140, "onu offline 1/1 5c:00:00:00:00:01"));
    f.add(logged(4, 141, "onu online 1/1 5c:00:00:00:00:01"));
    cycle(f, 150, 1, {1}, {{kOnu1, 1, 1, 1, "a"}, {kOnu2, 1, 1, 1, "b"}});
    EXPECT_EQ(by_seq(f, 3).state, State::never);
    EXPECT_EQ(by_seq(f, 3).why, "overtaken by event 4 before a report showed it");
    EXPECT_EQ(by_seq(f, 4).state, State::never);
    EXPECT_EQ(by_seq(f, 4).why, "undid event 3 before a report showed either");

    // A failed card hides what happened on it before a report showed it.
    f.add(logged(5, 160, "onu offline 1/1 5c:00:00:00:00:02"));
    f.add(logged(6, 161, "card fail 1"));
    cycle(f, 170, 1, {4}, {});
    EXPECT_EQ(by_seq(f, 6).state, State::shown);
    EXPECT_EQ(by_seq(f, 5).why, "overtaken by event 6 before a report showed it");

    f.add(logged(7, 180, "card up 1"));
    f.finish();
    EXPECT_EQ(by_seq(f, 7).state, State::never);
    EXPECT_EQ(by_seq(f, 7).why, "not shown by the end of the run");
    EXPECT_EQ(f.figures().back().never, 4u);
    EXPECT_EQ(f.figures().back().overtaken, 3u);
}

// Each ONU keeps its own record whatever order the reports take: the order changes from one
// walk to the next, an ONU joins in the middle, one drops out, and the 0xA002 and 0xA006 walks
// go apart. What the follower last saw of an ONU decides whether an offline event can show.
TEST(ConsoleEventFollow, EachOnuKeepsItsOwnRecordInAnyReportOrder) {
    const Mac kOnu3 = {0x5c, 0, 0, 0, 0, 0x03}, kOnu4 = {0x5c, 0, 0, 0, 0, 0x04};
    struct Report {
        uint16_t head;
        Mac mac;
        uint8_t state;
    };
    const std::vector<Report> reports = {
        {0xA002, kOnu1, 1}, {0xA002, kOnu2, 1}, {0xA002, kOnu3, 1},  // the usual order
        {0xA006, kOnu1, 1}, {0xA006, kOnu2, 1}, {0xA006, kOnu3, 1},
        {0xA002, kOnu3, 0}, {0xA002, kOnu1, 1}, {0xA002, kOnu2, 0},  // another order
        {0xA006, kOnu1, 0}, {0xA006, kOnu4, 1}, {0xA006, kOnu2, 0},  // one joins in the middle
        {0xA006, kOnu3, 1},
        {0xA002, kOnu1, 0}, {0xA002, kOnu3, 1},  // one left out
    };
    EventFollower f;
    cycle(f, 100, 1, {1}, {});
    for (const auto& r : reports) {
        Decoded d;
        d.head = r.head;
        d.mac = kDevice;
        if (r.head == 0xA002) {
            console::OnuInfo o;
            o.mac = r.mac, o.slot = 1, o.pon = 1, o.state = r.state;
            d.body = o;
        } else {
            console::OnuStatus o;
            o.mac = r.mac, o.slot = 1, o.pon = 1, o.state = r.state;
            d.body = o;
        }
        f.frame(d, 101);
    }
    const struct {
        Mac mac;
        State state;  // of "onu offline" now: not visible when the reports show it offline already
    } cases[] = {{kOnu1, State::not_visible}, {kOnu2, State::not_visible}, {kOnu3, State::pending},
                 {kOnu4, State::pending}};
    uint64_t seq = 1;
    for (const auto& c : cases) {
        f.add(logged(seq, 110, "onu offline 1/1 " + console::mac_text(c.mac)));
        EXPECT_EQ(by_seq(f, seq).state, c.state) << console::mac_text(c.mac);
        ++seq;
    }
}

// A connection keeps the follower's record of its device between frames; when the frames name
// another device (an agent restarted with another MAC), the record follows the MAC.
TEST(ConsoleEventFollow, TheKeptDeviceRecordFollowsTheFramesMac) {
    const Mac kOther = {0x00, 0x1c, 0x3d, 0x90, 0x00, 0x02};
    EventFollower f;
    EventFollower::Hint kept;
    for (const auto& [device, state] : {std::pair{kDevice, uint8_t{0}}, std::pair{kOther, uint8_t{1}}}) {
        Decoded d;
        d.head = 0xA006;
        d.mac = device;
        console::OnuStatus o;
        o.mac = kOnu1, o.slot = 1, o.pon = 1, o.state = state;
        d.body = o;
        f.frame(d, 101, kept);
    }
    f.add(logged(1, 110, "onu offline 1/1 5c:00:00:00:00:01"));
    EXPECT_EQ(by_seq(f, 1).state, State::not_visible) << "this device's ONU is offline already";
    FollowedEvent other = logged(2, 110, "onu offline 1/1 5c:00:00:00:00:01");
    other.device = kOther;
    f.add(other);
    EXPECT_EQ(by_seq(f, 2).state, State::pending) << "the other device's ONU is online";
}

// A full chassis: 8 slots of 8 PONs of up to 64 ONUs whose MACs differ in the PON and the last
// byte only. The index grows several times during the first walk; the second walk goes the
// other way with other states. Every ONU must still read its own last state.
TEST(ConsoleEventFollow, EveryOnuOfAFullChassisKeepsItsRecord) {
    std::vector<Mac> onus;
    for (uint8_t slot = 1; slot <= 8; ++slot)
        for (uint8_t pon = 1; pon <= 8; ++pon)
            for (uint8_t n = 1; n <= 40; ++n) onus.push_back({0x5c, 0x1c, 0x3d, slot, pon, n});
    auto report = [](EventFollower& f, const Mac& onu, uint8_t state) {
        Decoded d;
        d.head = 0xA002;
        d.mac = kDevice;
        console::OnuInfo o;
        o.mac = onu, o.slot = onu[3], o.pon = onu[4], o.state = state;
        d.body = o;
        f.frame(d, 101);
    };
    auto last_state = [](size_t k) { return static_cast<uint8_t>(k % 3 == 0 ? 0 : 1); };
    EventFollower f;
    cycle(f, 100, 1, {1, 1, 1, 1, 1, 1, 1, 1}, {});
    for (const Mac& m : onus) report(f, m, 1);
    for (size_t k = onus.size(); k-- > 0;) report(f, onus[k], last_state(k));
    // A cut waits for exactly the PON's ONUs that are up: a second record of an ONU would count.
    std::set<Mac> up_on_pon;
    for (size_t k = 0; k < onus.size(); ++k)
        if (onus[k][3] == 3 && onus[k][4] == 5 && last_state(k) == 1) up_on_pon.insert(onus[k]);
    EventFollower cut = f;
    cut.add(logged(1, 110, "pon cut 3/5"));
    EXPECT_EQ(by_seq(cut, 1).waiting, up_on_pon);
    size_t wrong = 0;
    for (size_t k = 0; k < onus.size(); ++k) {
        f.add(logged(k + 1, 110, "onu offline 1/1 " + console::mac_text(onus[k])));
        const State want = last_state(k) == 0 ? State::not_visible : State::pending;
        if (by_seq(f, k + 1).state != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "of " << onus.size() << " ONUs";
}

// With the device's model the network decides what an event can show, not the reports so far:
// before the first 0xA001 (and while its slot blocks are the agent's unfilled cache) a cut on a
// card that is up waits for its ONUs; what the network did not change, or lists nowhere, is not
// visible whatever the reports showed.
const char kChassis[] = R"(product_code RY9000
mac 00:1c:3d:90:00:01
card 1 pons=2
card 2 pons=1 status=2
onu 1/1 mac=5c:00:00:00:00:01
onu 1/1 mac=5c:00:00:00:00:02 state=offline
onu 2/1 mac=5c:00:00:00:00:03
)";

struct Network {
    vold::model m;
    Network(std::string text = kChassis) {
        std::string error;
        EXPECT_TRUE(vold::parse_model(text, m, error)) << error;
    }
    // The event as the virtual OLT applies it, given to the follower with the network around it.
    void apply(EventFollower& f, uint64_t seq, double at, const std::string& text) {
        FollowedEvent e = logged(seq, at, text);
        const vold::model before = m;
        std::string why;
        ASSERT_TRUE(vold::apply_event(m, e.e, 1, why)) << text << ": " << why;
        f.add(e, &before, &m);
    }
};

TEST(ConsoleEventFollow, TheNetworkDecidesWhatAnEventCanShow) {
    EventFollower f;
    Network net;
    net.apply(f, 2, 100, "onu rejected 1/1 5c:00:00:00:00:02");
    net.apply(f, 1, 100, "pon cut 1/1");
    EXPECT_EQ(by_seq(f, 1).state, State::pending) << by_seq(f, 1).why;
    EXPECT_EQ(by_seq(f, 1).waiting, (std::set<Mac>{kOnu1})) << "the ONU that was up";
    EXPECT_EQ(by_seq(f, 2).why, "the reports show state 0 before and after") << "offline, then rejected";
    net.apply(f, 3, 101, "pon cut 2/1");
    EXPECT_EQ(by_seq(f, 3).why, "the card is not up: no report shows its ONUs");
    net.apply(f, 4, 102, "pon restore 2/1");
    EXPECT_EQ(by_seq(f, 4).state, State::not_visible);
    // The agent's first cycle: slot blocks as before any slot reply, then the cut ONU down.
    cycle(f, 110, 1, {0, 0}, {{kOnu1, 1, 1, 0, "a"}});
    EXPECT_EQ(by_seq(f, 1).state, State::shown) << by_seq(f, 1).why;
    EXPECT_DOUBLE_EQ(by_seq(f, 1).shown_at, 115);

    Network board(std::string(kChassis).replace(std::string(kChassis).find("RY9000"), 6, "RY6200"));
    EventFollower g;
    board.apply(g, 1, 100, "onu rename 1/1 5c:00:00:00:00:01 other");
    board.apply(g, 2, 100, "card fail 2");
    EXPECT_EQ(by_seq(g, 1).why, "this product's reports carry no ONU names");
    EXPECT_EQ(by_seq(g, 2).why, "this product reports slot 1 only");
}

// A cut undone before any report showed it is overtaken by its restore, and the restore, which
// changed nothing on the wire, is overtaken too; a cut that a report did show makes its restore
// shown by the report that shows the ONUs up again.
TEST(ConsoleEventFollow, ACutUndoneBeforeAReportShowedItIsOvertakenAndSoIsItsRestore) {
    EventFollower f;
    Network net;
    cycle(f, 100, 1, {1, 2}, {{kOnu1, 1, 1, 1, "a"}});
    net.apply(f, 1, 110, "pon cut 1/1");
    net.apply(f, 2, 112, "pon restore 1/1");
    cycle(f, 120, 1, {1, 2}, {{kOnu1, 1, 1, 1, "a"}});
    EXPECT_EQ(by_seq(f, 1).state, State::never);
    EXPECT_EQ(by_seq(f, 1).why, "overtaken by event 2 before a report showed it");
    EXPECT_EQ(by_seq(f, 2).state, State::never);
    EXPECT_EQ(by_seq(f, 2).why, "undid event 1 before a report showed either");
    EXPECT_EQ(f.figures().back().overtaken, 2u);

    net.apply(f, 3, 130, "pon cut 1/1");
    cycle(f, 131, 1, {1, 2}, {{kOnu1, 1, 1, 0, "a"}});
    net.apply(f, 4, 140, "pon restore 1/1");
    cycle(f, 142, 1, {1, 2}, {{kOnu1, 1, 1, 0, "a"}});  // the cache from before the restore
    EXPECT_EQ(by_seq(f, 3).state, State::shown);
    EXPECT_EQ(by_seq(f, 4).state, State::pending);
    cycle(f, 153, 1, {1, 2}, {{kOnu1, 1, 1, 1, "a"}});
    EXPECT_EQ(by_seq(f, 4).state, State::shown);
    EXPECT_DOUBLE_EQ(by_seq(f, 4).shown_at, 158);
}

}  // namespace
