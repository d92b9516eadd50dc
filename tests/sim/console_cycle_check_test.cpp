// The report oracle holds each connection's stream against the agent's schedule: an honest
// stream of a small board passes cycle after cycle; each way of leaving something out, sending
// it twice or in another order is caught with a line that names it; what the agent leaves out
// while it may have no system information, or before its first poll pass is over, is not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/console/verify.h"
#include "tests/sim/console_oracle_frames.h"

namespace {

using namespace std::chrono_literals;
using console::Decoded;
using console::Mac;
using console::VerifyTime;

// A single board with two PONs: three ONUs on 1/1, two on 1/2.
const char kModel[] = R"(product_code RY6200
model_string Test board
app_version V1
date_text 2024-01-02
name b
description d
location l
mac 00:1a:2b:3c:4d:5e
ip 10.0.0.2
gw 10.0.0.1
nm 255.255.255.0
card 1 code=6204 pons=2
onu 1/1 mac=02:00:00:00:01:01 no=1
onu 1/1 mac=02:00:00:00:01:02 no=2
onu 1/1 mac=02:00:00:00:01:03 no=3
onu 1/2 mac=02:00:00:00:02:01 no=1
onu 1/2 mac=02:00:00:00:02:02 no=2
)";

const Mac kDevice = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const VerifyTime t0 = VerifyTime{} + 1h;
constexpr auto kWindow = 10s;
constexpr auto kCycle = 11s;

struct Onu {
    uint8_t pon;
    Mac mac;
    uint8_t no;
};
const std::vector<Onu> kOnus = {{1, {2, 0, 0, 0, 1, 1}, 1}, {1, {2, 0, 0, 0, 1, 2}, 2}, {1, {2, 0, 0, 0, 1, 3}, 3},
                                {2, {2, 0, 0, 0, 2, 1}, 1}, {2, {2, 0, 0, 0, 2, 2}, 2}};

std::string name_of(const Mac& m) {
    char b[18];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

Decoded envelope(uint16_t head, size_t length) { return console_test::envelope(kDevice, head, length); }

struct Frame {
    VerifyTime at;
    Decoded d;
};
using Stream = std::vector<Frame>;

// The agent's cycle `n` (its counter, from 1) at `t`: 0xA001 and 0xA003, the statistics of every
// 10th and 12th, 0xA002 after 2 s, 0xA006 after 5 s, 0xA009 after 8 s, each PON 0.2 s apart;
// `fast`: every pause a tenth as long, as the e2e tests' agents have them.
void cycle(Stream& s, unsigned n, VerifyTime t, bool fast) {
    const auto at = [&](VerifyTime x) { return fast ? t + (x - t) / 10 : x; };
    Decoded a = envelope(0xA001, 99);
    console::SlotInfo slots;
    slots.device_type = 2;
    for (auto& b : slots.slots) b = {0, "0000", 0, 0};
    slots.slots[0] = {1, "6204", 2, 2};
    a.body = slots;
    s.push_back({t, a});
    Decoded b = envelope(0xA003, 442);
    b.body = console::BaseInfo{"Test board", "V1", "", "", "2024-01-02", "b", "d", "l", "10.0.0.2", "10.0.0.1",
                               "255.255.255.0", 1, 0};
    s.push_back({t, b});
    auto per_pon = [&](uint16_t head, size_t length, bool counters, VerifyTime from) {
        for (uint8_t pon = 1; pon <= 2; ++pon) {
            Decoded p = envelope(head, length);
            p.body = console::PonReport{1, pon, counters, {}};
            s.push_back({at(from + pon * 200ms), p});
        }
    };
    if (n % 10 == 0) per_pon(0xA004, 60, true, t);
    if (n % 12 == 0) per_pon(0xA005, 60, true, t + 500ms);
    for (const Onu& o : kOnus) {
        Decoded i = envelope(0xA002, 82);
        i.body = console::OnuInfo{o.mac, 1, o.pon, o.no, "0000", 1, name_of(o.mac)};
        s.push_back({at(t + 2s + o.pon * 200ms + o.no * 20ms), i});
        Decoded st = envelope(0xA006, 103);
        st.body = console::OnuStatus{1, o.pon, o.mac, 1, 1, o.no, name_of(o.mac)};
        s.push_back({at(t + 5s + o.pon * 200ms + o.no * 20ms), st});
    }
    per_pon(0xA009, 52, false, t + 8s);
}

Stream cycles(unsigned from, unsigned to, bool fast = false) {
    Stream s;
    for (unsigned n = from; n <= to; ++n) cycle(s, n, t0 + (n - from) * kCycle / (fast ? 10 : 1), fast);
    std::stable_sort(s.begin(), s.end(), [](const Frame& x, const Frame& y) { return x.at < y.at; });
    return s;
}

bool is(const Frame& f, uint16_t head, uint8_t pon = 0, uint8_t onu_no = 0) {
    if (f.d.head != head) return false;
    if (const auto* o = std::get_if<console::OnuInfo>(&f.d.body)) return (!pon || o->pon == pon) && (!onu_no || o->onu_no == onu_no);
    if (const auto* o = std::get_if<console::OnuStatus>(&f.d.body)) return (!pon || o->pon == pon) && (!onu_no || o->onu_no == onu_no);
    if (const auto* r = std::get_if<console::PonReport>(&f.d.body)) return !pon || r->pon == pon;
    return true;
}
bool in_cycle(const Frame& f, unsigned k) { return f.at >= t0 + k * kCycle && f.at < t0 + (k + 1) * kCycle; }

struct Outcome {
    uint64_t checked, wrong, missing, cycles;
    std::string lines;
};
Outcome feed(const Stream& s, const std::function<void(console::ExpectedDevice&)>& change = {},
             bool any_order = false) {
    console::Verifier v{kWindow, 3};
    v.set_any_order(any_order);
    v.add_model(console_test::parsed(kModel));
    if (change) change(*v.device(kDevice));
    std::string lines;
    for (const Frame& f : s) {
        const std::string wrong = v.uplink(1, f.d, f.at);
        if (!wrong.empty()) lines += "wrong " + wrong + "\n";
        for (const std::string& l : v.missing_lines()) lines += l + "\n";
    }
    return {v.checked(), v.wrong(), v.missing(), v.cycles(), lines};
}

TEST(ConsoleCycleCheck, AnHonestStreamPassesCycleAfterCycle) {
    // From the agent's 3rd cycle to its 26th: the statistics in the 10th, 12th, 20th and 24th.
    const Outcome r = feed(cycles(3, 26));
    EXPECT_EQ(r.wrong, 0u) << r.lines;
    EXPECT_EQ(r.cycles, 23u);
    EXPECT_EQ(r.checked, 24u * 14 + 4 * 2);
}

struct LieCase {
    const char* what;
    std::function<void(Stream&)> lie;
    const char* line;     // what a line must say
    uint64_t missing;     // frames missing
    uint64_t wrong;       // all wrong, the missing among them
};

class ConsoleCycleCheckLie : public testing::TestWithParam<LieCase> {};

TEST_P(ConsoleCycleCheckLie, IsCaughtWithALineThatNamesIt) {
    Stream s = cycles(3, 26);
    GetParam().lie(s);
    const Outcome r = feed(s);
    EXPECT_NE(r.lines.find(GetParam().line), std::string::npos) << r.lines;
    EXPECT_EQ(r.missing, GetParam().missing) << r.lines;
    EXPECT_EQ(r.wrong, GetParam().wrong) << r.lines;
}

// Drops the frames of cycle k (0-based from the stream's first) that `which` takes.
std::function<void(Stream&)> drop(unsigned k, std::function<bool(const Frame&)> which) {
    return [=](Stream& s) { std::erase_if(s, [&](const Frame& f) { return in_cycle(f, k) && which(f); }); };
}
// Moves the first frame `which` takes in cycle k right after the first one `after` takes.
std::function<void(Stream&)> move_after(unsigned k, std::function<bool(const Frame&)> which, std::function<bool(const Frame&)> after) {
    return [=](Stream& s) {
        auto it = std::find_if(s.begin(), s.end(), [&](const Frame& f) { return in_cycle(f, k) && which(f); });
        Frame moved = *it;
        s.erase(it);
        auto to = std::find_if(s.begin(), s.end(), [&](const Frame& f) { return in_cycle(f, k) && after(f); });
        moved.at = to->at;
        s.insert(to + 1, moved);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Lies, ConsoleCycleCheckLie,
    testing::Values(
        LieCase{"an_onu_left_out", drop(3, [](const Frame& f) { return is(f, 0xA002, 1, 3); }),
                "missing A002 for ONU 02:00:00:00:01:03 on PON 1/1 in the cycle from", 1, 1},
        LieCase{"a_pon_left_out", drop(3, [](const Frame& f) { return is(f, 0xA006, 2); }),
                "missing A006 for the 2 ONUs of PON 1/2 in the cycle from", 2, 2},
        LieCase{"the_first_pon_left_out", drop(3, [](const Frame& f) { return is(f, 0xA006, 1); }),
                "missing A006 for the 3 ONUs of PON 1/1", 3, 3},
        LieCase{"a_pon_report_left_out", drop(4, [](const Frame& f) { return is(f, 0xA009, 2); }),
                "missing A009 for PON 1/2 in the cycle from", 1, 1},
        LieCase{"the_identity_left_out", drop(5, [](const Frame& f) { return is(f, 0xA003); }),
                "missing A003 in the cycle from", 1, 1},
        LieCase{"a_cycle_begun_without_its_a001", drop(5, [](const Frame& f) { return is(f, 0xA001); }),
                "missing A001 in the cycle from", 1, 1},
        LieCase{"an_onu_twice",
                [](Stream& s) {
                    auto it = std::find_if(s.begin(), s.end(), [](const Frame& f) { return in_cycle(f, 4) && is(f, 0xA006, 1, 2); });
                    s.insert(it + 1, *it);
                },
                "duplicate: ONU 02:00:00:00:01:02 again in this walk of PON 1/1", 0, 1},
        LieCase{"a_pon_report_twice",
                [](Stream& s) {
                    auto it = std::find_if(s.begin(), s.end(), [](const Frame& f) { return in_cycle(f, 4) && is(f, 0xA009, 1); });
                    s.insert(it + 1, *it);
                },
                "duplicate: PON 1/1 again in this step", 0, 1},
        LieCase{"onus_against_the_table", move_after(4, [](const Frame& f) { return is(f, 0xA002, 1, 1); }, [](const Frame& f) { return is(f, 0xA002, 1, 2); }),
                "out of order: ONU 02:00:00:00:01:01 after 02:00:00:00:01:02", 0, 1},
        LieCase{"pons_backwards", move_after(4, [](const Frame& f) { return is(f, 0xA006, 1, 3); }, [](const Frame& f) { return is(f, 0xA006, 2, 1); }),
                "out of order: PON 1/1 after PON 1/2", 1, 2},
        LieCase{"the_head_swapped", move_after(4, [](const Frame& f) { return is(f, 0xA001); }, [](const Frame& f) { return is(f, 0xA003); }),
                "out of order: A001 after A003", 1, 2},
        LieCase{"a001_twice",
                [](Stream& s) {
                    auto it = std::find_if(s.begin(), s.end(), [](const Frame& f) { return in_cycle(f, 4) && is(f, 0xA001); });
                    s.insert(it + 1, *it);
                },
                "duplicate A001", 0, 1},
        // The agent's 20th cycle: a year of its counter after the 10th.
        LieCase{"statistics_left_out_in_their_cycle", drop(17, [](const Frame& f) { return is(f, 0xA004); }),
                "missing A004 step: its 2 frames", 2, 2},
        LieCase{"statistics_out_of_their_rhythm",
                [](Stream& s) {
                    // Those of the 20th cycle a cycle early.
                    for (Frame& f : s)
                        if (in_cycle(f, 17) && is(f, 0xA004)) f.at -= kCycle;
                    std::stable_sort(s.begin(), s.end(), [](const Frame& x, const Frame& y) { return x.at < y.at; });
                },
                "A004 in a cycle without them (every 10th cycle has them)", 0, 2},
        LieCase{"statistics_never_sent", [](Stream& s) { std::erase_if(s, [](const Frame& f) { return is(f, 0xA004); }); },
                "missing A004: none in the 10 cycles from", 4, 4}),
    [](const testing::TestParamInfo<LieCase>& i) { return std::string(i.param.what); });

// A daemon may answer its ONU tables in any order (`virtual_olt --junk onu-order`): told so, the
// oracle takes the agent's walk in an order other than the model's, and still counts an ONU twice.
TEST(ConsoleCycleCheck, ADaemonsOwnTableOrderIsTakenWhenTheConsoleIsToldOfIt) {
    Stream s = cycles(3, 26);
    move_after(4, [](const Frame& f) { return is(f, 0xA002, 1, 1); }, [](const Frame& f) { return is(f, 0xA002, 1, 2); })(s);
    const Outcome free = feed(s, {}, true);
    EXPECT_EQ(free.wrong, 0u) << free.lines;
    EXPECT_EQ(feed(s).wrong, 1u) << "the same stream, against the model's order";

    auto it = std::find_if(s.begin(), s.end(), [](const Frame& f) { return in_cycle(f, 6) && is(f, 0xA006, 1, 2); });
    s.insert(it + 1, *it);
    const Outcome twice = feed(s, {}, true);
    EXPECT_EQ(twice.wrong, 1u) << twice.lines;
    EXPECT_NE(twice.lines.find("duplicate: ONU 02:00:00:00:01:02"), std::string::npos) << twice.lines;
}

// What the agent may leave out is not missing: anything before its first poll pass is over (the
// window from the first frame), and whole steps while it had no system information, which it
// keeps for at least the 6 s pause before the next pass.
TEST(ConsoleCycleCheck, WhatTheAgentMayLeaveOutIsNotMissing) {
    Stream start = cycles(3, 14);
    std::erase_if(start, [](const Frame& f) { return in_cycle(f, 0) && (is(f, 0xA002, 1, 2) || is(f, 0xA009)); });
    EXPECT_EQ(feed(start).wrong, 0u) << feed(start).lines;

    // No system information from 4 s into a cycle to 6 s past that: its 0xA006 and 0xA009 are
    // left out, the next cycle begins whole.
    Stream silent = cycles(3, 14);
    std::erase_if(silent, [](const Frame& f) { return in_cycle(f, 4) && (is(f, 0xA006) || is(f, 0xA009)); });
    const Outcome r = feed(silent);
    EXPECT_EQ(r.wrong, 0u) << r.lines;
}

// The model's changes decide what a walk must hold: an ONU that joined is owed only once a poll
// may have fetched it (the window after), one that left may go at once.
TEST(ConsoleCycleCheck, AnOnuIsOwedOnceTheAgentMayHaveFetchedIt) {
    const Mac fresh = {2, 0, 0, 0, 2, 3};
    auto join = [&](console::ExpectedDevice& e) {
        vold::onu o;
        o.mac = fresh;
        o.no = 3;
        e.onu_join(1, 2, o, t0 + 3 * kCycle);
    };
    // Never reported: owed from the first walk past the window after the join.
    Outcome r = feed(cycles(3, 10), join);
    EXPECT_NE(r.lines.find("missing A002 for ONU 02:00:00:00:02:03 on PON 1/2"), std::string::npos) << r.lines;
    EXPECT_EQ(r.missing, 2u * 4) << r.lines;  // 0xA002 and 0xA006 of the four cycles after the window

    auto leave = [&](console::ExpectedDevice& e) { e.onu_leave(*e.onu(1, 1, kOnus[1].mac), t0 + 3 * kCycle + 3s); };
    Stream gone = cycles(3, 10);
    std::erase_if(gone, [](const Frame& f) { return f.at > t0 + 3 * kCycle + 3s && (is(f, 0xA002, 1, 2) || is(f, 0xA006, 1, 2)); });
    r = feed(gone, leave);
    EXPECT_EQ(r.wrong, 0u) << r.lines;
}

// A step left out whole is missing when the frames around it came sooner than the agent can have
// lost its system information and found it again (the 6 s pause of its poller); with the
// agent's own pauses between its steps that is seldom so, with a tenth of them always.
TEST(ConsoleCycleCheck, AStepLeftOutIsMissingUnlessTheFramesAroundItAreASilenceApart) {
    for (bool fast : {false, true}) {
        // Past the window from the first frame: the 6th cycle, the 16th of fast ones.
        Stream s = cycles(3, 30, fast);
        const auto start = fast ? t0 + 15 * kCycle / 10 : t0 + 5 * kCycle;
        std::erase_if(s, [&](const Frame& f) { return f.at >= start && f.at < start + kCycle / (fast ? 10 : 1) && is(f, 0xA006); });
        const Outcome r = feed(s);
        EXPECT_EQ(r.missing, fast ? 5u : 0u) << r.lines;
        if (fast) {
            EXPECT_NE(r.lines.find("missing A006 step: its 5 frames in the cycle from"), std::string::npos) << r.lines;
        }
    }
}

}  // namespace
