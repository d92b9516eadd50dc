/*
 * Checks the text events that change a simulated OLT: how they are parsed, which ones the model
 * accepts, and what the OLT's binary replies show afterwards. Text becomes an event through ev(),
 * which is applied either to a bare model or through an olt object that is then queried with
 * request() and ask(). Event text counts slots and PONs from 1, while requests count them from 0,
 * so "1/1" is asked for as slot 0, PON 0. Later tests cover timed scripts and the seeded
 * generator, both of which feed the same apply_event rules. Tests share no state: each builds its
 * own model, mostly from kModel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/vold/events.h"
#include "sim/vold/olt.h"

namespace {

using bytes = std::vector<uint8_t>;

// Card 1 up with 3 PONs, card 2 failing as status 5, card 3 disabled; PON 1/2 full.
const char* const kModel =
    "product_code RY9000\n"
    "mac 00:1c:3d:90:00:01\n"
    "card 1 code=9a04 pons=3 fail=5 label=one\n"
    "card 2 pons=1\n"
    "card 3 status=2 pons=1\n"
    "onu 1/1 mac=5c:00:00:00:00:01 no=1 code=6401 name=first\n"
    "onu 1/1 mac=5c:00:00:00:00:02 no=2 state=offline name=second\n"
    "onu 1/1 mac=5c:00:00:00:00:03 no=3 state=rejected name=third\n"
    "onus 1/2 128 mac=5c:00:00:00:10:00\n"
    "onu 2/1 mac=5c:00:00:00:20:01\n";

// A fresh model on each call, so a test may change its own freely. The check is EXPECT, which
// records a parse failure without stopping the caller: later failures in the same test may only
// follow from a broken kModel.
vold::model base() {
    vold::model m;
    std::string error;
    EXPECT_TRUE(vold::parse_model(kModel, m, error)) << error;
    return m;
}

// For texts that must parse. A bad one is reported with its text and the parser's reason, but an
// event is still returned, so the first failure printed is the one to read.
vold::event ev(const std::string& text) {
    vold::event e;
    std::string error;
    EXPECT_TRUE(vold::parse_event(text, e, error)) << text << ": " << error;
    return e;
}

// The type goes low byte first, so 82 is 52 00 in bytes 1 and 2. Only byte 5 carries the payload's
// size, so a payload must stay below 256 bytes; it starts at byte 7. The buffer keeps its full
// fixed size whatever the payload, and all other bytes stay zero.
bytes request(uint8_t slot, uint16_t type, const bytes& payload = {}) {
    bytes r(102401, 0);
    r[0] = slot;
    r[1] = static_cast<uint8_t>(type);
    r[2] = static_cast<uint8_t>(type >> 8);
    r[5] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + 7);
    return r;
}

// The log text is dropped, since the tests judge the reply alone. Asking is not free of effect: a
// reply with an ONU table uses up one showing of a dying gasp, so an extra call can shift what the
// next one returns.
bytes ask(vold::olt& o, const bytes& req) {
    std::string log;
    return o.answer(req.data(), req.size(), log);
}

// State bytes (entry byte 8) of one ONU table reply, in table order.
std::vector<int> states(vold::olt& o, uint8_t slot, uint8_t pon) {
    // Entries are 60 bytes each from byte 10. A table of three ONUs is 9 + 3 + 180 = 192 bytes:
    // entries start at 10, 70 and 130, and the loop stops at 190 because 250 is past the end. A
    // reply too short for one entry gives an empty vector, which the card tests rely on.
    const bytes r = ask(o, request(slot, 1, {pon}));
    std::vector<int> out;
    for (size_t at = 10; at + 60 <= r.size(); at += 60) out.push_back(r[at + 8]);
    return out;
}

// Parsing and writing must be exact inverses for text in this canonical form, with the join fields
// in the order code, no, name. A name runs to the end of the line, spaces included.
TEST(VoldEvents, TextReadsBackAsItIsWritten) {
    const char* texts[] = {
        "onu offline 1/1 5c:00:00:00:00:01", "onu online 8/8 5c:00:00:00:00:01",
        "onu dying 1/2 5c:00:00:00:00:01",   "onu rejected 1/1 5c:00:00:00:00:01",
        "onu leave 1/1 5c:00:00:00:00:01",   "onu rename 1/1 5c:00:00:00:00:01 a new name",
        "onu join 1/3 06:00:00:00:00:01 code=6401 no=9 name=new one",
        "onu join 1/3 06:00:00:00:00:02 code=0000",
        "pon cut 1/2", "pon restore 1/2", "card fail 2", "card up 2", "card remove 8", "card insert 8",
    };
    for (const char* t : texts) EXPECT_EQ(vold::event_text(ev(t)), t);

    // The messages are compared whole, so rewording one in the parser means changing it here too.
    // The long rename has 33 characters, one past the limit of 32.
    struct bad {
        const char* text;
        const char* error;
    } cases[] = {
        {"onu vanish 1/1 5c:00:00:00:00:01", "unknown event \"onu vanish\""},
        {"", "unknown event \"\""},
        {"onu offline", "onu offline needs SLOT/PON"},
        {"onu offline 1/9 5c:00:00:00:00:01", "\"1/9\" is not SLOT/PON (1-8/1-8)"},
        {"onu offline 1/1", "onu offline needs the ONU's MAC"},
        {"onu offline 1/1 5c:00:00:00:00:01 now", "unexpected \"now\" after onu offline"},
        {"onu rename 1/1 5c:00:00:00:00:01", "a new name of 1 to 32 characters"},
        {"onu rename 1/1 5c:00:00:00:00:01 123456789012345678901234567890123", "a new name of 1 to 32 characters"},
        {"onu join 1/1 06:00:00:00:00:01 no=0", "bad join field no=0"},
        {"card fail 0", "slot \"0\" is not 1 to 8"},
        {"card fail", "card fail needs a slot"},
        {"pon cut 1/1 extra", "unexpected \"extra\" after pon cut"},
    };
    for (const auto& c : cases) {
        vold::event e;
        std::string error;
        EXPECT_FALSE(vold::parse_event(c.text, e, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Each event after its setup: accepted with its effect, or refused with its reason and the model
// exactly as it was (nothing applied half).
TEST(VoldEvents, RulesOfTheModelHold) {
    // The setup events in "before" must themselves be accepted. Refusals tell apart a slot the
    // model never gave a card ("holds no card") from one whose card was pulled ("its card is
    // out"), as only the latter can take an insert.
    struct rule_case {
        std::vector<const char*> before;
        const char* event;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {{}, "onu offline 1/1 5c:00:00:00:00:01", nullptr},
        {{}, "onu offline 1/1 5c:00:00:00:00:02", "ONU 5c:00:00:00:00:02 is already offline"},
        {{}, "onu online 1/1 5c:00:00:00:00:02", nullptr},
        {{}, "onu online 1/1 5c:00:00:00:00:01", "ONU 5c:00:00:00:00:01 is already online"},
        {{}, "onu dying 1/1 5c:00:00:00:00:01", nullptr},
        {{}, "onu dying 1/1 5c:00:00:00:00:02", "ONU 5c:00:00:00:00:02 is already down"},
        {{}, "onu rejected 1/1 5c:00:00:00:00:03", "ONU 5c:00:00:00:00:03 is already rejected"},
        {{}, "onu rejected 1/1 5c:00:00:00:00:01", nullptr},
        {{}, "onu rename 1/1 5c:00:00:00:00:01 first", "ONU 5c:00:00:00:00:01 is already named \"first\""},
        {{}, "onu leave 1/1 5c:00:00:00:00:09", "no ONU 5c:00:00:00:00:09 on PON 1/1"},
        {{}, "onu leave 1/2 5c:00:00:00:00:01", "no ONU 5c:00:00:00:00:01 on PON 1/2"},
        {{}, "onu offline 1/4 5c:00:00:00:00:01", "PON 1/4 is beyond the card's 3 PONs"},
        {{}, "onu offline 4/1 5c:00:00:00:00:01", "slot 4 holds no card"},
        // The 128-ONU cap, unique MACs, unique ONU numbers on a PON.
        {{}, "onu join 1/2 06:00:00:00:00:01", "PON 1/2 already holds 128 ONUs"},
        {{"onu leave 1/2 5c:00:00:00:10:05"}, "onu join 1/2 06:00:00:00:00:01", nullptr},
        {{}, "onu join 1/3 5c:00:00:00:20:01", "an ONU 5c:00:00:00:20:01 is already on PON 2/1"},
        {{}, "onu join 1/1 06:00:00:00:00:01 no=2", "ONU number 2 is taken on PON 1/1"},
        {{}, "onu join 1/3 06:00:00:00:00:01 code=6401 name=new", nullptr},
        // A cut fibre: no state change and no newcomer until it is restored.
        {{"pon cut 1/1"}, "pon cut 1/1", "PON 1/1 is already cut"},
        {{}, "pon restore 1/1", "the fibre of PON 1/1 is not cut"},
        {{"pon cut 1/1"}, "onu online 1/1 5c:00:00:00:00:02", "the fibre of PON 1/1 is cut"},
        {{"pon cut 1/3"}, "onu join 1/3 06:00:00:00:00:01", "the fibre of PON 1/3 is cut"},
        {{"pon cut 1/1"}, "onu rename 1/1 5c:00:00:00:00:01 still named", nullptr},
        {{}, "pon cut 4/1", "slot 4 holds no card"},
        // Cards.
        {{}, "card fail 1", nullptr},
        {{"card fail 1"}, "card fail 1", "the card in slot 1 has already failed"},
        {{}, "card up 1", "the card in slot 1 is already up"},
        {{}, "card up 3", nullptr},
        {{}, "card fail 5", "slot 5 holds no card"},
        {{}, "card remove 5", "slot 5 is already empty"},
        {{}, "card insert 5", "slot 5 has no card to put back (the model defines none)"},
        {{}, "card insert 1", "slot 1 already holds its card"},
        {{"card remove 2"}, "card remove 2", "slot 2 is already empty"},
        {{"card remove 2"}, "card up 2", "slot 2 is empty (its card is out)"},
        {{"card remove 2"}, "onu offline 2/1 5c:00:00:00:20:01", "slot 2 is empty (its card is out)"},
        {{"card remove 2"}, "card insert 2", nullptr},
    };
    for (const auto& c : cases) {
        vold::model m = base();
        std::string why;
        // ASSERT, because a case whose setup failed would go on to test a different situation from
        // the one it names.
        for (const char* b : c.before) ASSERT_TRUE(vold::apply_event(m, ev(b), 1, why)) << b << ": " << why;
        // Copied after the setup, so that only the event under test is measured against it.
        const vold::model before = m;
        // Without this, a reason left by the setup could be taken for the refusal of the event
        // under test.
        why.clear();
        const bool ok = vold::apply_event(m, ev(c.event), 1, why);
        if (c.refusal) {
            EXPECT_FALSE(ok) << c.event;
            EXPECT_EQ(why, c.refusal) << c.event;
            EXPECT_TRUE(m == before) << c.event << ": a refused event changed the model";
        } else {
            EXPECT_TRUE(ok) << c.event << ": " << why;
            // An event that is accepted but has no effect counts as a failure too, which is why
            // repeats such as "already offline" are refusals and not silent successes.
            EXPECT_FALSE(m == before) << c.event << ": an accepted event changed nothing";
        }
    }
}

TEST(VoldEvents, DyingGaspShowsOnceThenOffline) {
    // With these arguments a gasp is shown in two tables. The third ONU is rejected, yet its state
    // byte reads 1 like an online one; the byte after it makes the difference, as the fibre test
    // checks.
    vold::olt o(base(), 3, 2);
    std::string why;
    ASSERT_TRUE(o.apply(ev("onu dying 1/1 5c:00:00:00:00:01"), why)) << why;
    // Each states() call fetches a new table and so moves the gasp on. The number and order of
    // these calls are part of the test.
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{3, 2, 1})) << "dying in two tables";
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{2, 2, 1})) << "then offline";
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{2, 2, 1})) << "and it stays offline";
    ASSERT_TRUE(o.apply(ev("onu online 1/1 5c:00:00:00:00:01"), why)) << why;
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{1, 2, 1}));
}

// A cut takes every ONU of the PON down (a gasp from each that had power), a restore brings each
// back as it was; the console's reboot cannot bring one up while the fibre is cut.
TEST(VoldEvents, FibreCutAndRestore) {
    // Here a gasp lasts for one table only, so the second read after the cut already shows 2 for
    // every ONU.
    vold::olt o(base(), 1, 1);
    std::string why;
    // The payload names the first ONU by its MAC in bytes 3 to 8, the ONU that was online before
    // the cut.
    const bytes reboot_first = [] {
        bytes p(44, 0);
        p[2] = 0;
        const bytes mac = {0x5c, 0, 0, 0, 0, 0x01};
        std::copy(mac.begin(), mac.end(), p.begin() + 3);
        p[42] = 1;
        return p;
    }();
    ASSERT_TRUE(o.apply(ev("pon cut 1/1"), why)) << why;
    // The rejected ONU had power as well, so it gasps along with the online one.
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{3, 2, 3})) << "the offline one sends no gasp";
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{2, 2, 2}));
    ask(o, request(0, 82, reboot_first));
    // Read twice, so that a reboot whose effect came only in a later table would be noticed as
    // well.
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{2, 2, 2})) << "a reboot on a dark fibre stays down";
    ASSERT_TRUE(o.apply(ev("pon restore 1/1"), why)) << why;
    // Read as one raw reply, since states() leaves out byte 9 of an entry, which marks the
    // rejected ONU. The three entries start at 10, 70 and 130.
    const bytes r = ask(o, request(0, 1, {0}));
    EXPECT_EQ(r[10 + 8], 1);
    EXPECT_EQ(r[70 + 8], 2) << "offline before the cut, offline after";
    EXPECT_EQ(r[130 + 8], 1);
    EXPECT_EQ(r[130 + 9], 1) << "rejected again";
}

TEST(VoldEvents, CardFailsAsTheModelSaysAndIsPulled) {
    vold::olt o(base());
    std::string why;
    auto slot = [&](uint8_t s) { return ask(o, request(s, 0)); };
    // Kept to prove at the end that pulling the card and putting it back restores the slot reply
    // byte for byte.
    const bytes as_loaded = slot(0);
    ASSERT_TRUE(o.apply(ev("card fail 1"), why)) << why;
    // Byte 10 of a slot reply is the card's status. Card 1 carries its own failure status in the
    // model, card 2 has none and falls back to 4.
    EXPECT_EQ(slot(0)[10], 5) << "the model's fail=5";
    EXPECT_TRUE(states(o, 0, 0).empty()) << "a failed card has no ONUs";
    ASSERT_TRUE(o.apply(ev("card fail 2"), why)) << why;
    EXPECT_EQ(slot(1)[10], 4) << "failed status without fail=";
    ASSERT_TRUE(o.apply(ev("card up 1"), why)) << why;
    // The ONUs were hidden by the failure, not lost: all three return with the card.
    EXPECT_EQ(states(o, 0, 0).size(), 3u);

    ASSERT_TRUE(o.apply(ev("card remove 1"), why)) << why;
    bytes empty = slot(0);
    EXPECT_EQ(empty[9], 1) << "the slot number";
    // Comparing whole vectors also fixes the length: 10 bytes and then exactly 48 zeros, 58 in
    // all.
    EXPECT_EQ(bytes(empty.begin() + 10, empty.end()), bytes(48, 0)) << "the rest is an empty slot";
    EXPECT_TRUE(states(o, 0, 0).empty());
    EXPECT_EQ(ask(o, request(0, 28, bytes(37, 0)))[7], 1) << "no card to act on";
    ASSERT_TRUE(o.apply(ev("card insert 1"), why)) << why;
    EXPECT_EQ(slot(0), as_loaded);
    EXPECT_EQ(states(o, 0, 0).size(), 3u);
}

TEST(VoldEvents, JoinAndLeaveShapeTheTable) {
    vold::olt o(base());
    std::string why;
    ASSERT_TRUE(o.apply(ev("onu join 1/1 06:00:00:00:00:07 code=6811 name=newcomer"), why)) << why;
    const bytes r = ask(o, request(0, 1, {0}));
    // Fatal on a mismatch, because the reads below use fixed offsets into the fourth entry, which
    // starts at 10 + 3 * 60 = 190.
    ASSERT_EQ(r.size(), 9u + 3 + 4 * 60);
    const size_t e = 10 + 3 * 60;
    EXPECT_EQ(bytes(r.begin() + e + 2, r.begin() + e + 8), (bytes{6, 0, 0, 0, 0, 7}));
    EXPECT_EQ(r[e + 8], 1);
    // The reply carries the ONU number plus one. Numbers 1 to 3 are taken on this PON, so the
    // newcomer gets 4 and the byte reads 5.
    EXPECT_EQ(r[e + 11], 5) << "the lowest free number, 4";
    EXPECT_EQ(r[e + 15], 0x68);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[e + 17])), "newcomer");
    ASSERT_TRUE(o.apply(ev("onu leave 1/1 5c:00:00:00:00:01"), why)) << why;
    // The entries close up after a leave: the offline ONU is now first, then the rejected one,
    // then the newcomer.
    EXPECT_EQ(states(o, 0, 0), (std::vector<int>{2, 1, 1}));
}

TEST(VoldEvents, ScriptIsOrderedByTime) {
    std::vector<vold::scripted_event> s;
    std::string error;
    // The 0.5 s event is written after a 2 s one and must still come first.
    ASSERT_TRUE(vold::parse_script("# comment\n\nat 2 card fail 1\nat 0.5 @3 pon cut 1/1\nat 2 card up 1\n", s, error))
        << error;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].at, 0.5);
    EXPECT_EQ(s[0].target, 3);
    EXPECT_EQ(vold::event_text(s[1].e), "card fail 1");
    EXPECT_EQ(vold::event_text(s[2].e), "card up 1") << "equal times keep their order";
    // Target 0 stands for a line without "@N", which is meant for every appliance.
    EXPECT_EQ(s[1].target, 0);

    const std::pair<const char*, const char*> bad[] = {
        {"card fail 1\n", "line 1: expected \"at SECONDS EVENT\""},
        {"at -1 card fail 1\n", "line 1: expected \"at SECONDS EVENT\""},
        {"at soon card fail 1\n", "line 1: expected \"at SECONDS EVENT\""},
        {"\nat 1 @0 card fail 1\n", "line 2: \"@N\" names an appliance from 1"},
        {"at 1 card explode 1\n", "line 1: unknown event \"card explode\""},
    };
    for (const auto& [text, message] : bad) {
        EXPECT_FALSE(vold::parse_script(text, s, error)) << text;
        EXPECT_EQ(error, message);
    }
}

// The generator: the same seed gives the same network twice, every event it draws is valid
// where it is drawn, and a long run keeps the model's rules and stays alive.
TEST(VoldEvents, ChurnIsReproducibleAndKeepsTheRules) {
    // Draws from the model as it stands and applies the event before the next draw, so each choice
    // depends on all those before it. If nothing can be drawn the list ends early, so the caller
    // checks its length. The model is left in its final state for the checks that follow.
    auto run = [](uint64_t seed, unsigned kinds, int n, vold::model& m) {
        vold::churn c(seed, kinds);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            vold::event e;
            if (!c.pick(m, e)) break;
            std::string why;
            EXPECT_TRUE(vold::apply_event(m, e, 1, why)) << vold::event_text(e) << ": " << why;
            out.push_back(vold::event_text(e));
        }
        return out;
    };
    vold::model a = base(), b = base(), c = base();
    const auto first = run(7, vold::churn_all, 3000, a);
    EXPECT_EQ(first.size(), 3000u);
    EXPECT_EQ(run(7, vold::churn_all, 3000, b), first);
    EXPECT_TRUE(a == b);
    EXPECT_NE(run(8, vold::churn_all, 3000, c), first);

    std::set<std::string> kinds, macs;
    // The kind is the first two words, cut at the second space: "pon cut 1/2" counts as "pon cut".
    for (const auto& t : first) kinds.insert(t.substr(0, t.find(' ', t.find(' ') + 1)));
    EXPECT_EQ(kinds.size(), static_cast<size_t>(vold::kEventKinds)) << "every kind drawn in 3000";
    // One set of MACs spans all cards and PONs, because a MAC must be unique in the whole model
    // and not just on its PON.
    for (const auto& card : a.cards)
        for (const auto& pon : card.onus) {
            EXPECT_LE(pon.size(), vold::kOnusPerPon);
            for (const auto& o : pon) EXPECT_TRUE(macs.insert(vold::mac_text(o.mac)).second) << "MAC twice";
        }

    // The mask limits the draw: with churn_onu no card or fibre event may appear.
    vold::model d = base();
    for (const auto& t : run(3, vold::churn_onu, 500, d)) EXPECT_EQ(t.rfind("onu ", 0), 0u) << t;
}

// A script played against a model: the lines it would refuse, each by its place in the script;
// a line for another appliance is left out, a line for all is not.
TEST(VoldEvents, AScriptPlayedAgainstAModelGivesItsRefusals) {
    std::vector<vold::scripted_event> s;
    std::string error;
    ASSERT_TRUE(vold::parse_script("at 0 @2 card fail 1\n"
                                   "at 0 card fail 1\n"
                                   "at 1 card fail 1\n"
                                   "at 2 card up 1\n"
                                   "at 3 @1 pon restore 1/1\n",
                                   s, error))
        << error;
    EXPECT_EQ(s[2].line, 3);
    // For appliance 1 the first event is left out, index 1 fails the card, index 2 is refused as a
    // repeat, index 3 brings the card up, and index 4 is refused because no fibre was cut.
    const auto mine = vold::play_script(base(), s, 1, 1);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].first, 2u);
    EXPECT_EQ(mine[0].second, "card fail 1: the card in slot 1 has already failed");
    EXPECT_EQ(mine[1].first, 4u);
    EXPECT_EQ(mine[1].second, "pon restore 1/1: the fibre of PON 1/1 is not cut");
    // Appliance 2 also fails its card twice over: at 0 (@2), again at 0 (all).
    EXPECT_EQ(vold::play_script(base(), s, 2, 1).front().first, 1u);
}

// A product whose reports carry no ONU names gets no rename from the generator.
TEST(VoldEvents, ChurnDrawsNoRenameWhereNoNameIsShown) {
    vold::model m = base();
    vold::churn c(5, vold::churn_onu);
    size_t drawn = 0;
    for (int i = 0; i < 2000; ++i) {
        vold::event e;
        // The false tells the generator that names are not shown. The mask churn_onu alone would
        // still allow a rename.
        if (!c.pick(m, e, false)) break;
        ++drawn;
        EXPECT_NE(e.kind, vold::event_kind::onu_rename) << vold::event_text(e);
        std::string why;
        EXPECT_TRUE(vold::apply_event(m, e, 1, why)) << why;
    }
    // Proves that the loop ran to its end and did not pass by drawing little or nothing.
    EXPECT_EQ(drawn, 2000u);
}

// The example scripts for a server's alarms apply to their models in full, none refused.
TEST(VoldEvents, ShippedScriptsApplyToTheirModels) {
    // A file that cannot be opened reads as empty text; a script lost that way could not reach the
    // count of kinds below.
    auto read = [](const std::string& path) {
        std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/" + path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    for (const char* name : {"ry6200", "ry9000"}) {
        vold::model m;
        std::string error;
        ASSERT_TRUE(vold::parse_model(read(std::string("models/") + name + ".model"), m, error)) << error;
        std::vector<vold::scripted_event> script;
        ASSERT_TRUE(vold::parse_script(read(std::string("events/") + name + "-alarms.events"), script, error)) << error;
        std::set<vold::event_kind> kinds;
        for (const auto& s : script) {
            std::string why;
            // The events build on one another in a single model, in time order, so moving a script
            // line can get a later one refused. An "@N" target is not looked at here.
            EXPECT_TRUE(vold::apply_event(m, s.e, 1, why)) << name << ": " << vold::event_text(s.e) << ": " << why;
            kinds.insert(s.e.kind);
        }
        // Each shipped script must use every event kind at least once, so a newly added kind needs
        // a line in both.
        EXPECT_EQ(kinds.size(), static_cast<size_t>(vold::kEventKinds)) << name;
    }
}

}  // namespace
