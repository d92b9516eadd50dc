// The ONU reports against frames written out from the wire tables: the walk over slots, PONs
// and positions, the name text and state flag, the pauses, the locks, and a failed send.
#include "agent/reports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/agent/report_wire.h"

namespace {

using report_wire::Bytes;
using report_wire::frame_of;
using report_wire::head;
using report_wire::Piece;
using report_wire::text;

const char kName33[] = "onu-kitchen-first-floor-west-wing";  // fills the field, no terminator

void put_onu(int slot, int pon, int pos, Bytes mac, uint8_t onu_no, const char (&hex)[5],
             uint8_t status, const char* name) {
    onu_info_t& o = g_onu_info[slot - 1][pon - 1][pos];
    std::memcpy(o.mac, mac.data(), 6);
    o.onu_no = onu_no;
    std::memcpy(o.hex_code, hex, 4);
    o.status = status;
    std::memset(o.name, 0, sizeof o.name);
    std::memcpy(o.name, name, std::min(std::strlen(name), sizeof o.name));
}

class OnuReports : public ::testing::Test {
protected:
    void SetUp() override {
        report_wire::clear_cache();
        report_wire::load_device_mac("RY9000");
        g_sysinfo_valid = 1;
        g_link_running = 1;
    }
    void TearDown() override {
        g_sysinfo_valid = 0;
        g_link_running = 0;
        g_exit_code = 0;
    }

    // Slot 1 has 2 PONs, slot 2 has 4 and slot 3 one; slot 3's PON 2 and slot 4 (no PONs now)
    // still hold records from an earlier card, which no report may carry.
    void load_chassis() {
        g_slot_info[0].pon_count = 2;
        g_slot_info[1].pon_count = 4;
        g_slot_info[2].pon_count = 1;
        put_onu(1, 1, 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x60}, 1, "00ab", 1, kName33);
        put_onu(1, 1, 2, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 3, "1f2e", 2, "");
        put_onu(1, 2, 127, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 127, "ffff", 4, "garage");
        put_onu(2, 1, 5, {0x02, 0x00, 0x00, 0x00, 0x00, 0x05}, 6, "0a0b", 2, "shed");
        put_onu(2, 4, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 9, "c0de", 3, "barn");
        put_onu(3, 2, 0, {0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, 2, "0001", 1, "stale");
        put_onu(4, 1, 0, {0x04, 0x00, 0x00, 0x00, 0x00, 0x01}, 2, "0001", 1, "gone");
    }

    report_wire::Tap tap_;
};

TEST_F(OnuReports, OnuInfoOfAChassis) {
    load_chassis();
    EXPECT_EQ(send_olt_onu_info(tap_.fd()), 0);
    report_wire::expect_frames(
        tap_.frames(),
        {
            frame_of(82, {head(0xA0, 0x02), {8, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x60}}, {15, {1, 1, 1}},
                          {42, text("00ab")}, {46, {0}}, {47, text(kName33)}, {80, {0xB1, 0xB7}}}),
            frame_of(82, {head(0xA0, 0x02), {8, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, {15, {1, 1, 3}},
                          {42, text("1f2e")}, {46, {1}}, {47, text("00:1A:2B:3C:4D:5E")}, {80, {0x87, 0x9B}}}),
            frame_of(82, {head(0xA0, 0x02), {8, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}}, {15, {1, 2, 127}},
                          {42, text("ffff")}, {46, {0}}, {47, text("garage")}, {80, {0xA3, 0xBA}}}),
            frame_of(82, {head(0xA0, 0x02), {8, {0x02, 0x00, 0x00, 0x00, 0x00, 0x05}}, {15, {2, 1, 6}},
                          {42, text("0a0b")}, {46, {1}}, {47, text("shed")}, {80, {0x46, 0xFB}}}),
            frame_of(82, {head(0xA0, 0x02), {8, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}}, {15, {2, 4, 9}},
                          {42, text("c0de")}, {46, {0}}, {47, text("barn")}, {80, {0x80, 0x5C}}}),
        });
    EXPECT_EQ(tap_.log(),
              "A002(1,1) 20ms A002(1,1) 20ms 200ms A002(1,2) 20ms 200ms A002(2,1) 20ms 200ms 200ms "
              "200ms A002(2,4) 20ms 200ms 200ms");
}

// Each slot's own PONs, not slot 1's count for every slot: slot 2's PON 4 is reported and
// slot 3's PON 2 is not.
TEST_F(OnuReports, OnuStatusOfAChassis) {
    load_chassis();
    EXPECT_EQ(send_olt_onu_status(tap_.fd()), 0);
    report_wire::expect_frames(
        tap_.frames(),
        {
            frame_of(103, {head(0xA0, 0x06), {8, {1, 1}}, {10, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x60}},
                           {16, {0, 1}}, {20, {1}}, {24, text(kName33)}, {101, {0xE8, 0xA5}}}),
            frame_of(103, {head(0xA0, 0x06), {8, {1, 1}}, {10, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
                           {16, {1, 1}}, {20, {3}}, {24, text("00:1A:2B:3C:4D:5E")}, {101, {0x02, 0x18}}}),
            frame_of(103, {head(0xA0, 0x06), {8, {1, 2}}, {10, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
                           {16, {0, 1}}, {20, {127}}, {24, text("garage")}, {101, {0xC3, 0x7A}}}),
            frame_of(103, {head(0xA0, 0x06), {8, {2, 1}}, {10, {0x02, 0x00, 0x00, 0x00, 0x00, 0x05}},
                           {16, {1, 1}}, {20, {6}}, {24, text("shed")}, {101, {0x72, 0x65}}}),
            frame_of(103, {head(0xA0, 0x06), {8, {2, 4}}, {10, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
                           {16, {0, 1}}, {20, {9}}, {24, text("barn")}, {101, {0x73, 0x3D}}}),
        });
    EXPECT_EQ(tap_.log(),
              "A006(1,1) 20ms A006(1,1) 20ms 200ms A006(1,2) 20ms 200ms A006(2,1) 20ms 200ms 200ms "
              "200ms A006(2,4) 20ms 200ms 200ms");
}

// A single-board model: slot 1 only, all of its PONs (not just the first two), names from the
// MAC since the poller caches none for it.
TEST_F(OnuReports, SingleBoardWalksAllPonsOfSlotOne) {
    report_wire::set_product("RY6200");
    g_slot_info[0].pon_count = 4;
    g_slot_info[1].pon_count = 4;
    put_onu(1, 1, 0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 1, "0001", 1, "");
    put_onu(1, 3, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 2, "beef", 2, "");
    put_onu(1, 4, 1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 5, "0102", 3, "");
    put_onu(2, 1, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x09}, 1, "0001", 1, "");

    EXPECT_EQ(send_olt_onu_info(tap_.fd()), 0);
    report_wire::expect_frames(
        tap_.frames(),
        {
            frame_of(82, {head(0xA0, 0x02), {8, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}}, {15, {1, 1, 1}},
                          {42, text("0001")}, {46, {0}}, {47, text("10:20:30:40:50:60")}, {80, {0xF1, 0x7B}}}),
            frame_of(82, {head(0xA0, 0x02), {8, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}, {15, {1, 3, 2}},
                          {42, text("beef")}, {46, {1}}, {47, text("AA:BB:CC:DD:EE:FF")}, {80, {0x5C, 0x62}}}),
            frame_of(82, {head(0xA0, 0x02), {8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}, {15, {1, 4, 5}},
                          {42, text("0102")}, {46, {0}}, {47, text("01:02:03:04:05:06")}, {80, {0x4C, 0x5A}}}),
        });
    EXPECT_EQ(tap_.log(), "A002(1,1) 20ms 200ms 200ms A002(1,3) 20ms 200ms A002(1,4) 20ms 200ms");

    tap_.clear();
    EXPECT_EQ(send_olt_onu_status(tap_.fd()), 0);
    report_wire::expect_frames(
        tap_.frames(),
        {
            frame_of(103, {head(0xA0, 0x06), {8, {1, 1}}, {10, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
                           {16, {0, 1}}, {20, {1}}, {24, text("10:20:30:40:50:60")}, {101, {0x10, 0xD9}}}),
            frame_of(103, {head(0xA0, 0x06), {8, {1, 3}}, {10, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
                           {16, {1, 1}}, {20, {2}}, {24, text("AA:BB:CC:DD:EE:FF")}, {101, {0x6C, 0x9A}}}),
            frame_of(103, {head(0xA0, 0x06), {8, {1, 4}}, {10, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
                           {16, {0, 1}}, {20, {5}}, {24, text("01:02:03:04:05:06")}, {101, {0xD5, 0x6F}}}),
        });
    EXPECT_EQ(tap_.log(), "A006(1,1) 20ms 200ms 200ms A006(1,3) 20ms 200ms A006(1,4) 20ms 200ms");
}

// A chassis whose slot 1 has no PONs still reports the ONUs of its other slots, in both reports.
TEST_F(OnuReports, EmptySlotOneDoesNotSilenceTheOthers) {
    g_slot_info[1].pon_count = 1;
    put_onu(2, 1, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x05}, 6, "0a0b", 2, "shed");
    send_olt_onu_info(tap_.fd());
    send_olt_onu_status(tap_.fd());
    EXPECT_EQ(tap_.log(), "A002(2,1) 20ms 200ms A006(2,1) 20ms 200ms");
}

TEST_F(OnuReports, OtherCodesAndNoCachedInfoSendNothing) {
    load_chassis();
    for (const char* code : {"RY6400", "RY6400K", "RY6800K", "RY5400", "RY9000 "}) {
        SCOPED_TRACE(code);
        report_wire::set_product(code);
        EXPECT_EQ(send_olt_onu_info(tap_.fd()), 0);
        EXPECT_EQ(send_olt_onu_status(tap_.fd()), 0);
        EXPECT_EQ(tap_.log(), "");
    }
    report_wire::set_product("RY9000");
    g_sysinfo_valid = 0;
    send_olt_onu_info(tap_.fd());
    send_olt_onu_status(tap_.fd());
    EXPECT_EQ(tap_.log(), "");
}

// onu_mutex covers the walk of one PON including the 20 ms pauses and is free for the 200 ms
// pause after it, so the poller can rewrite that PON; info_mutex covers the whole step.
TEST_F(OnuReports, LocksDuringTheWalk) {
    g_slot_info[0].pon_count = 1;
    put_onu(1, 1, 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x60}, 1, "00ab", 1, "a");
    put_onu(1, 1, 1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x61}, 2, "00ac", 1, "b");
    std::string held;
    tap_.on_sleep([&](size_t, uint64_t us) {
        held += report_wire::sleep_token(us) + "[" + report_wire::held_locks() + "] ";
    });
    send_olt_onu_status(tap_.fd());
    EXPECT_EQ(held, "20ms[info+onu] 20ms[info+onu] 200ms[info] ");
    EXPECT_EQ(report_wire::held_locks(), "");
}

TEST_F(OnuReports, FailedSendEndsTheStepAndFreesBothLocks) {
    load_chassis();
    tap_.fail_sends_from_sleep(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_olt_onu_info(tap_.fd()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send fail\r\n");
    EXPECT_EQ(tap_.log(), "A002(1,1) 20ms");
    EXPECT_EQ(report_wire::held_locks(), "");
}

// The link's end or a termination request ends the walk before its next frame, or before the
// pause of its next PON (empty PONs have pauses but no frames), with no line and both locks free.
TEST_F(OnuReports, EndOfLinkOrTerminationEndsTheWalkBeforeItsNextFrameOrPon) {
    struct Case {
        const char* what;
        agent_flag_t* flag;
        uint8_t value;
        size_t at_sleep;
        const char* log;
        bool mostly_empty = false;  // the chassis below, else load_chassis()
    };
    const Case cases[] = {
        {"link ended after a frame", &g_link_running, 0, 0, "A002(1,1) 20ms"},
        {"termination after a frame", &g_exit_code, 1, 0, "A002(1,1) 20ms"},
        {"link ended after a PON", &g_link_running, 0, 2, "A002(1,1) 20ms A002(1,1) 20ms 200ms"},
        {"termination after a PON", &g_exit_code, 1, 2, "A002(1,1) 20ms A002(1,1) 20ms 200ms"},
        // Eight cards of eight PONs with one ONU in all: the walk would pause 200 ms at each of
        // the 63 empty PONs, some 13 s, before it found another frame to refuse.
        {"termination before empty PONs", &g_exit_code, 1, 1, "A002(1,1) 20ms 200ms", true},
        {"link ended before empty PONs", &g_link_running, 0, 1, "A002(1,1) 20ms 200ms", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        report_wire::clear_cache();
        report_wire::load_device_mac("RY9000");
        if (c.mostly_empty) {
            for (slot_info_t& card : g_slot_info) card.pon_count = 8;
            put_onu(1, 1, 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x60}, 1, "00ab", 1, "only");
        } else {
            load_chassis();
        }
        tap_.clear();
        g_link_running = 1;
        g_exit_code = 0;
        size_t sleeps = 0;
        tap_.on_sleep([&c, &sleeps](size_t, uint64_t) {
            if (sleeps++ == c.at_sleep) *c.flag = c.value;
        });
        testing::internal::CaptureStdout();
        EXPECT_EQ(send_olt_onu_info(tap_.fd()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(tap_.log(), c.log);
        EXPECT_EQ(report_wire::held_locks(), "");
    }
    tap_.on_sleep(nullptr);
}

}  // namespace
