// The device, slot and per-PON reports against frames written out from the wire tables: a
// fully described "RY9000" cache, each product code, and the PON walks of the per-PON types.
#include "agent/reports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/agent/report_wire.h"

namespace {

using report_wire::Bytes;
using report_wire::frame_of;
using report_wire::head;
using report_wire::Piece;
using report_wire::text;

// Exactly 64 characters: the text fills its field from offset 256 up to the MAC at 320 with no
// terminator, so a copy into a report must be bounded by the field's length and not by a zero
// byte.
const char kLocation64[] = "site-A/building-7/floor-2/room-214/rack-4/shelf-1/top-left-bay-3";
// Exactly 32 characters, again without room for a terminator. The record holds 0xEE right behind
// it at 546, so a copy that runs on past the field changes the frame.
const char kSerial32[] = "SN20210407A0B1C2D3E4F5G6H7I8J9K0";

// System information as the daemon's payload lays it out. 0xEE marks bytes the reports must
// not carry: the tail of a text after its terminator and the fields nobody reads.
void load_device(std::string_view product) {
    // The offsets are those of sys_info_t, not of the report. "XYZ" at 41 stands behind the zero
    // byte that ends "OLT-9000" (32 + 8 = 40), so it shows up in a frame only if the whole field
    // is copied and not just its text. Pieces are laid over a zeroed image, which gives the
    // shorter texts their terminators.
    report_wire::load_sys_info({
        {0, text(product)},
        {32, text("OLT-9000")},
        {41, text("XYZ")},
        {64, text("V2.10.3")},
        {80, text("2021-04-07 10:20:30 UTC")},
        {128, text("olt-east")},
        {192, text("rack 4 row B")},
        {256, text(kLocation64)},
        {320, {0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51}},
        {326, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {332, text("192.168.10.20")},
        {352, text("192.168.10.1")},
        {372, text("255.255.255.0")},
        {392, {0x34, 0x12}},
        {394, {0xEE, 0xEE, 0xEE, 0xEE}},
        {456, {4, 2}},
        {458, {0xEE, 0xEE}},
        {490, {0x44, 0x33, 0x22, 0x11}},
        {494, {0xEE, 0xEE, 0xEE, 0xEE}},
        {498, text("HW-B2")},
        {514, text(kSerial32)},
        {546, {0xEE, 0xEE}},
    });
}

// Fills the cache entry of slot n, counted from 1, at index n - 1. Slots that are not set keep the
// zeros of clear_cache, including slot_no 0, and count as empty.
void set_slot(int n, uint8_t status, uint16_t code, uint8_t pons) {
    slot_info_t& s = g_slot_info[n - 1];
    s.slot_no = static_cast<uint8_t>(n);
    s.card_status = status;
    s.card_code = code;
    s.pon_count = pons;
    // Fields that no report carries.
    s.aux_word = 0x5555;
    // Filler in the card fields: expected frames are compared byte by byte, so a leak of one of
    // these values into a report fails the test.
    for (auto& b : s.card_mac) b = 0xEE;
    std::strcpy(s.card_label, "card");
    s.card_flag = 0xEE;
}

// The cache and both flags are globals of the whole test program, while googletest builds a new
// fixture object for each test. Socket, clock and log in tap_ therefore start fresh by themselves,
// but the globals have to be set up and put back here.
class Reports : public ::testing::Test {
protected:
    // The cache is cleared before the device record is loaded, since clear_cache wipes g_sys_info
    // too. Tests that need another product code overwrite only that field afterwards.
    void SetUp() override {
        report_wire::clear_cache();
        load_device("RY9000");
        g_sysinfo_valid = 1;
        g_link_running = 1;
    }
    // clear_cache does not touch these two flags, so without this reset they would stay at 1 for
    // whatever test runs next.
    void TearDown() override {
        g_sysinfo_valid = 0;
        g_link_running = 0;
    }

    // Runs the seven report steps one after another on the same descriptor. Return values are
    // dropped: the callers judge by the log of frames and pauses.
    void run_all_steps() {
        const int fd = tap_.fd();
        send_olt_slot_info(fd);
        send_olt_base_info(fd);
        send_olt_pon_statistic(fd);
        send_olt_ge_statistic(fd);
        send_olt_onu_info(fd);
        send_olt_onu_status(fd);
        send_olt_pon_report(fd);
    }

    report_wire::Tap tap_;
};

// Slots 1, 2, 4 and 8 carry cards; 3, 5, 6 and 7 were never filled.
void load_slot_table() {
    // The codes cover leading zeros (0x00AB), mixed digits and letters, and the largest value,
    // because the report writes them as four characters. Slot 8 is the last block in the frame,
    // and slot 2 has more than eight PONs.
    set_slot(1, 1, 0x00AB, 4);
    set_slot(2, 1, 0x1F2E, 12);
    set_slot(4, 2, 0xC0DE, 8);
    set_slot(8, 1, 0xFFFF, 1);
}

// Byte 8 holds a number from 1 to 6 for the known product codes and stays zero for unknown ones.
// Slot blocks are 11 bytes long and start at 9 + 11 * (slot - 1), so slot 4 is at 42 and slot 8 at
// 86, and the CRC follows at 97. RY9000 fills all eight blocks, the other known codes only the
// first, and an unknown code none.
TEST_F(Reports, SlotInfoPerProductCode) {
    load_slot_table();
    // Block of slot 1: status, the card code as four lower-case hex characters (0x00AB gives
    // "00ab"), then the PON count 4 at the sixth and again at the ninth byte. An empty slot of an
    // RY9000 still carries the characters "0000", whereas a block that is not filled at all is
    // zero bytes.
    const Piece slot1 = {9, {0x01, '0', '0', 'a', 'b', 0x04, 0x00, 0x00, 0x04, 0x00, 0x00}};
    const struct {
        const char* code;
        Bytes frame;
    } cases[] = {
        {"RY9000", frame_of(99, {head(0xA0, 0x01), {8, {0x01}}, slot1,
                                 {20, {0x01, '1', 'f', '2', 'e', 0x0C, 0x00, 0x00, 0x0C, 0x00, 0x00}},
                                 {31, {0x00, '0', '0', '0', '0', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                                 {42, {0x02, 'c', '0', 'd', 'e', 0x08, 0x00, 0x00, 0x08, 0x00, 0x00}},
                                 {53, {0x00, '0', '0', '0', '0', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                                 {64, {0x00, '0', '0', '0', '0', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                                 {75, {0x00, '0', '0', '0', '0', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                                 {86, {0x01, 'f', 'f', 'f', 'f', 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}},
                                 {97, {0x1A, 0xA5}}})},
        {"RY6200", frame_of(99, {head(0xA0, 0x01), {8, {0x02}}, slot1, {97, {0xA8, 0x65}}})},
        {"RY6400", frame_of(99, {head(0xA0, 0x01), {8, {0x03}}, slot1, {97, {0x04, 0x64}}})},
        {"RY6400K", frame_of(99, {head(0xA0, 0x01), {8, {0x04}}, slot1, {97, {0x40, 0x60}}})},
        {"RY6800K", frame_of(99, {head(0xA0, 0x01), {8, {0x05}}, slot1, {97, {0xEC, 0x61}}})},
        {"RY5400", frame_of(99, {head(0xA0, 0x01), {8, {0x06}}, slot1, {97, {0x18, 0x63}}})},
        // Compared as a whole text: prefixes, extensions and other cases are unknown codes.
        {"RY900", frame_of(99, {head(0xA0, 0x01), {97, {0xB9, 0x11}}})},
        {"RY9000X", frame_of(99, {head(0xA0, 0x01), {97, {0xB9, 0x11}}})},
        {"ry6200", frame_of(99, {head(0xA0, 0x01), {97, {0xB9, 0x11}}})},
        {"", frame_of(99, {head(0xA0, 0x01), {97, {0xB9, 0x11}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // set_product zeroes the field first, so a shorter code such as "RY900" keeps no
        // characters of the one before it. The slot table stays cached for all cases.
        report_wire::set_product(c.code);
        // Takes in whatever is still in the socket before emptying the log, so the frames compared
        // below come from this case alone.
        tap_.clear();
        EXPECT_EQ(send_olt_slot_info(tap_.fd()), 0);
        report_wire::expect_frames(tap_.frames(), {c.frame});
    }
}

// The count goes out as it is cached, 200 as 0xC8 in both places. The limit of eight PONs belongs
// to the per-PON walk and must not be applied here.
TEST_F(Reports, SlotBlockCarriesUncappedPonCount) {
    set_slot(1, 3, 0x0001, 200);
    report_wire::set_product("RY6200");
    send_olt_slot_info(tap_.fd());
    report_wire::expect_frames(
        tap_.frames(),
        {frame_of(99, {head(0xA0, 0x01), {8, {0x02}},
                       {9, {0x03, '0', '0', '0', '1', 0xC8, 0x00, 0x00, 0xC8, 0x00, 0x00}},
                       {97, {0x7C, 0xD2}}})});
}

// RY9000 and RY6200 send the same bytes, so the product code itself is not part of this report.
// The other codes still send a frame of full length, with nothing but the head and the CRC in it.
TEST_F(Reports, BaseInfoFilledForTheTwoReportingFamilies) {
    // Texts are cut to the width of their report field: the 23 characters of the build time at
    // record offset 80 become the 16 of "2021-04-07 10:20", because the next field starts at 104 +
    // 16 = 120. The two bytes at 372 keep the order they have in the record, while the four at 436
    // are reversed, from 44 33 22 11 to 11 22 33 44.
    const Bytes filled = frame_of(442, {
        head(0xA0, 0x03),
        {8, text("OLT-9000")},
        {40, text("V2.10.3")},
        {56, text("HW-B2")},
        {72, text(kSerial32)},
        {104, text("2021-04-07 10:20")},
        {120, text("olt-east")},
        {184, text("rack 4 row B")},
        {248, text(kLocation64)},
        {312, text("192.168.10.20")},
        {332, text("192.168.10.1")},
        {352, text("255.255.255.0")},
        {372, {0x34, 0x12}},
        {436, {0x11, 0x22, 0x33, 0x44}},
        {440, {0x4C, 0xC1}},
    });
    const Bytes zero = frame_of(442, {head(0xA0, 0x03), {440, {0x48, 0x05}}});
    const struct {
        const char* code;
        const Bytes& frame;
    } cases[] = {{"RY9000", filled}, {"RY6200", filled}, {"RY6400", zero}, {"RY6400K", zero},
                 {"RY6800K", zero},  {"RY5400", zero},   {"RY7000", zero}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        report_wire::set_product(c.code);
        tap_.clear();
        EXPECT_EQ(send_olt_base_info(tap_.fd()), 0);
        report_wire::expect_frames(tap_.frames(), {c.frame});
    }
}

// Single-board models other than RY6200 and unknown codes get the two device reports only:
// no per-PON or ONU frame, and none of their pauses, even with cards and ONUs cached.
TEST_F(Reports, OnlyTheDeviceReportsForOtherCodes) {
    load_slot_table();
    g_onu_info[0][0][0].status = 2;
    for (const char* code : {"RY6400", "RY6400K", "RY6800K", "RY5400", "OTHER"}) {
        SCOPED_TRACE(code);
        report_wire::set_product(code);
        tap_.clear();
        // The clock keeps a list of sleeps of its own, which tap_.clear() does not empty.
        tap_.clock().clear();
        run_all_steps();
        EXPECT_EQ(tap_.log(), "A001 A003");
        EXPECT_TRUE(tap_.clock().sleeps().empty());
    }
}

// This thread holds both cache locks while another one runs the steps, so a step that tried to
// take either lock would block and done would stay false.
TEST_F(Reports, NoCachedInfoSendsNothingAndTakesNoLock) {
    load_slot_table();
    g_onu_info[0][0][0].status = 2;
    g_sysinfo_valid = 0;
    info_lock();
    onu_lock();
    std::atomic<bool> done{false};
    std::thread steps([&] {
        run_all_steps();
        done = true;
    });
    // Waits at most about two seconds (200 times 10 ms) and stops early once the steps are
    // through.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Has to be read before the locks are released: after that, blocked steps would finish as well
    // and the check would pass wrongly. Releasing the locks before the join lets a blocked thread
    // end, so a failure is reported instead of hanging the test.
    const bool finished_while_locked = done;
    onu_unlock();
    info_unlock();
    steps.join();
    EXPECT_TRUE(finished_while_locked);
    EXPECT_EQ(tap_.log(), "");
}

// Cards in slots 2 and 5 only, four PONs each: one frame per PON of each slot, 200 ms apart.
TEST_F(Reports, PerPonReportsWalkEachSlotsOwnPons) {
    set_slot(2, 1, 0x0104, 4);
    set_slot(5, 1, 0x0104, 4);
    const struct {
        int (*step)(int);
        size_t length;
        uint8_t lo;
        std::vector<std::pair<Piece, Piece>> frames;  // slot and PON bytes, CRC
    } cases[] = {
        {send_olt_pon_statistic, 60, 0x04,
         {{{8, {2, 1}}, {58, {0x8F, 0x48}}}, {{8, {2, 2}}, {58, {0xF8, 0x3F}}},
          {{8, {2, 3}}, {58, {0xD4, 0xD2}}}, {{8, {2, 4}}, {58, {0x16, 0xD1}}},
          {{8, {5, 1}}, {58, {0x0D, 0xD9}}}, {{8, {5, 2}}, {58, {0x7A, 0xAE}}},
          {{8, {5, 3}}, {58, {0x56, 0x43}}}, {{8, {5, 4}}, {58, {0x94, 0x40}}}}},
        {send_olt_ge_statistic, 60, 0x05,
         {{{8, {2, 1}}, {58, {0xB0, 0x0B}}}, {{8, {2, 2}}, {58, {0xC7, 0x7C}}},
          {{8, {2, 3}}, {58, {0xEB, 0x91}}}, {{8, {2, 4}}, {58, {0x29, 0x92}}},
          {{8, {5, 1}}, {58, {0x32, 0x9A}}}, {{8, {5, 2}}, {58, {0x45, 0xED}}},
          {{8, {5, 3}}, {58, {0x69, 0x00}}}, {{8, {5, 4}}, {58, {0xAB, 0x03}}}}},
        {send_olt_pon_report, 52, 0x09,
         {{{8, {2, 1}}, {50, {0xDE, 0xED}}}, {{8, {2, 2}}, {50, {0xD4, 0x6A}}},
          {{8, {2, 3}}, {50, {0xD3, 0xD7}}}, {{8, {2, 4}}, {50, {0xC3, 0x24}}},
          {{8, {5, 1}}, {50, {0x2C, 0x21}}}, {{8, {5, 2}}, {50, {0x26, 0xA6}}},
          {{8, {5, 3}}, {50, {0x21, 0x1B}}}, {{8, {5, 4}}, {50, {0x31, 0xE8}}}}},
    };
    // Apart from head, slot, PON and CRC every byte of these frames is expected to be zero. The
    // CRC takes the last two bytes, at 58 of 60 or 50 of 52.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        tap_.clear();
        EXPECT_EQ(c.step(tap_.fd()), 0);
        std::vector<Bytes> want;
        for (const auto& [slot_pon, crc] : c.frames) want.push_back(frame_of(c.length, {head(0xA0, c.lo), slot_pon, crc}));
        report_wire::expect_frames(tap_.frames(), want);
        const std::string t = c.lo == 0x04 ? "A004" : c.lo == 0x05 ? "A005" : "A009";
        std::string log;
        // A pause follows each frame, the last one included, so eight frames come with eight
        // pauses, or 1.6 s of virtual time.
        for (const char* sp : {"(2,1)", "(2,2)", "(2,3)", "(2,4)", "(5,1)", "(5,2)", "(5,3)", "(5,4)"})
            log += (log.empty() ? "" : " ") + t + sp + " 200ms";
        EXPECT_EQ(tap_.log(), log);
    }
}

TEST_F(Reports, PerPonWalkCapsAtEightAndSingleBoardUsesSlotOne) {
    const struct {
        const char* code;
        const char* log;
    } cases[] = {
        {"RY9000",
         "A009(1,1) 200ms A009(1,2) 200ms A009(1,3) 200ms A009(1,4) 200ms A009(1,5) 200ms "
         "A009(1,6) 200ms A009(1,7) 200ms A009(1,8) 200ms A009(3,1) 200ms A009(3,2) 200ms"},
        {"RY6200",
         "A009(1,1) 200ms A009(1,2) 200ms A009(1,3) 200ms A009(1,4) 200ms A009(1,5) 200ms "
         "A009(1,6) 200ms A009(1,7) 200ms A009(1,8) 200ms"},
    };
    // On an RY9000 the 12 PONs of slot 1 are cut to 8 and slot 3 adds its 2, which makes ten
    // frames. An RY6200 reports slot 1 only, so the card cached in slot 3 yields nothing and eight
    // frames remain.
    set_slot(1, 1, 0x0001, 12);
    set_slot(3, 1, 0x0001, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        report_wire::set_product(c.code);
        tap_.clear();
        send_olt_pon_report(tap_.fd());
        EXPECT_EQ(tap_.log(), c.log);
        for (const auto& f : tap_.frames()) EXPECT_TRUE(frame_crc_ok(f.data(), f.size()));
    }
}

// info_mutex stays held through the step's pauses; onu_mutex only around each send.
TEST_F(Reports, PerPonPausesHoldOnlyInfoMutex) {
    set_slot(1, 1, 0x0104, 2);
    std::string held;
    // The hook runs inside the step's own sleep, so it sees the locks exactly as they are during a
    // pause. Two PONs give two pauses and thus two entries.
    tap_.on_sleep([&](size_t, uint64_t) { held.append("[").append(report_wire::held_locks()).append("]"); });
    send_olt_pon_statistic(tap_.fd());
    EXPECT_EQ(held, "[info][info]");
    EXPECT_EQ(report_wire::held_locks(), "");
}

// A send that fails part-way drops the rest of the walk, writes "send fail\r" and releases
// both locks.
TEST_F(Reports, FailedSendEndsThePerPonStep) {
    set_slot(2, 1, 0x0104, 4);
    set_slot(5, 1, 0x0104, 4);
    // Sleeps count from 0: the pause after PON 1 is sleep 0 and the one after PON 2 is sleep 1.
    // Frame (2,2) has already been collected when the server end stops reading, so the send for
    // (2,3) is the first to fail. It adds neither a frame nor a pause to the log, and slot 5 is
    // not reached.
    tap_.fail_sends_from_sleep(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_olt_pon_report(tap_.fd()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send fail\r\n");
    EXPECT_EQ(tap_.log(), "A009(2,1) 200ms A009(2,2) 200ms");
    EXPECT_EQ(report_wire::held_locks(), "");
}

}  // namespace
