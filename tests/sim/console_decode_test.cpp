// The console's CRC and its decoders, checked against frames written out from the wire tables.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "sim/console/crc16.h"
#include "sim/console/decode.h"
#include "tests/sim/console_frames.h"

namespace {

using namespace console_test;

// Checks the CRC first and the decoders after it, since the decoded lines report crc=ok or
// crc=bad. The CRC is compared with a known check value, then with a slow bit-by-bit version kept
// here as the reference, and last in the form that derives a window's CRC from running states. The
// decoder tests then pass whole frames to decode_uplink and compare the printed text in full, and
// a final test gives decode_control a frame that is cut short.
TEST(ConsoleCrc, CheckValuesAndByteOrder) {
    // No bytes leave the register at its start value, and the null pointer must not be read.
    EXPECT_EQ(console::crc16(nullptr, 0), 0xFFFF);
    const std::string digits = "123456789";
    EXPECT_EQ(console::crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x4B37);

    // put_crc takes the length of the whole frame, CRC included, and fills its last two bytes.
    // Nine digits plus two make 11, so 0x4B37 lands in f[9] and f[10], low byte first.
    Bytes f(digits.begin(), digits.end());
    f.resize(f.size() + 2);
    console::put_crc(f.data(), f.size());
    EXPECT_EQ(f[9], 0x37);
    EXPECT_EQ(f[10], 0x4B);
    EXPECT_TRUE(console::frame_crc_ok(f.data(), f.size()));
    // The same two bytes in the wrong order must fail, which shows that the check depends on their
    // order.
    std::swap(f[9], f[10]);
    EXPECT_FALSE(console::frame_crc_ok(f.data(), f.size()));
}

// The register shifted bit by bit, as the CRC is defined: the tables must give the same at any
// length (the eight-byte steps and the tail) and any start.
uint16_t bitwise_crc(const uint8_t* p, size_t n) {
    // An empty span returns this start value, the same as crc16 gives for length 0.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The lowest bit leaves first, and when it is 1 the polynomial is folded in. For a first
        // byte of 00 the register goes from FFFF to 7FFF ^ A001 = DFFE, and then, as the low bit
        // is 0, to 6FFF.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

TEST(ConsoleCrc, TablesAgreeWithTheBitwiseDefinition) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(16);
    Bytes data(700);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Offsets 1 and 7 move the data off the buffer's own alignment. Lengths run one by one from 0,
    // so each remainder after the eight-byte steps occurs many times, and the sum stays at 600 or
    // less, inside the 700 bytes.
    for (size_t start : {size_t{0}, size_t{1}, size_t{7}})
        for (size_t n = 0; n + start <= 600; ++n)
            ASSERT_EQ(console::crc16(data.data() + start, n), bitwise_crc(data.data() + start, n)) << start << "+" << n;
}

// The resync's windows: the CRC of any span from the states after every byte of the stream.
TEST(ConsoleCrc, WindowFromRunningStates) {
    std::mt19937 rng(17);
    Bytes data(1200);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // state[i] is the register after the first i bytes, so there is one more state than there are
    // bytes. It starts from 0, not FFFF; the start cancels out in the formula below.
    std::vector<uint16_t> state{0};
    for (uint8_t b : data) state.push_back(console::crc16_step(state.back(), b));
    for (size_t n : {size_t{1}, size_t{50}, size_t{58}, size_t{440}, size_t{1000}}) {
        // Built once per length and used for each window of that length: it carries a register
        // forward over n zero bytes.
        const console::Crc16Zeros zeros(n);
        // The CRC is linear under XOR, so state[i + n] is the window's CRC from a zero register
        // XOR state[i] carried over n zeros. XORing with zeros(state[i] ^ init) removes the old
        // state and puts in the normal start value. The random step of 1 to 37 samples the
        // positions, and i + n may reach 1200, the last state.
        for (size_t i = 0; i + n <= data.size(); i += 1 + rng() % 37)
            ASSERT_EQ(state[i + n] ^ zeros(static_cast<uint16_t>(state[i] ^ console::kCrc16Init)),
                      bitwise_crc(data.data() + i, n))
                << i << "+" << n;
    }
}

struct DecodeCase {
    const char* what;
    Bytes frame;
    std::string line;  // summary and fields, as the plain output prints them
};
// Keeps failure messages to the case's name, as the frame and the long line would otherwise be
// dumped as bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }


class ConsoleDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConsoleDecode, PrintsEveryField) {
    const DecodeCase& c = GetParam();
    // The length goes in with the bytes because it is part of the check: a known type with another
    // length yields no fields.
    console::Decoded d = console::decode_uplink(c.frame.data(), c.frame.size());
    // The two parts are joined without a separator, so the space between them has to come from the
    // functions themselves.
    EXPECT_EQ(console::summary(d) + console::fields(d), c.line);
}

// A slot block is 11 bytes from byte 9, so slot 2 starts at 20, slot 5 at 53 and the CRC at 97.
// Byte order differs by field: vlan 64 00 is low byte first (100), while extra 00 00 01 02 and the
// eight-byte counters are high byte first (258). In bad_crc_swapped the stored 4d d8 reads as d84d
// against a computed 4dd8.
const DecodeCase kDecodeCases[] = {
    {"slot_info_chassis",
     frame(99, {at(0, "a0 01"), at(2, kMac), at(8, "01"), at(9, "01"), text_at(10, "00ab"), at(14, "04 00 00 04"),
                at(53, "02"), text_at(54, "0c12"), at(58, "0c 00 00 0c"), at(97, "9b 80")}),
     "A001 olt_slot_info mac=00:1a:2b:3c:4d:5e len=99 crc=ok device_type=1 product=RY9000"
     " slot1.status=1 slot1.code=\"00ab\" slot1.pons=4 slot2.status=0 slot2.code=\"\" slot2.pons=0"
     " slot3.status=0 slot3.code=\"\" slot3.pons=0 slot4.status=0 slot4.code=\"\" slot4.pons=0"
     " slot5.status=2 slot5.code=\"0c12\" slot5.pons=12 slot6.status=0 slot6.code=\"\" slot6.pons=0"
     " slot7.status=0 slot7.code=\"\" slot7.pons=0 slot8.status=0 slot8.code=\"\" slot8.pons=0"},
    // A single-board device fills slot 1 only: a byte in slot 2's block is flagged.
    {"slot_info_single_board_stray_byte",
     frame(99, {at(0, "a0 01"), at(2, kMac), at(8, "02"), at(9, "01"), text_at(10, "00ab"), at(14, "04 00 00 04"),
                at(20, "01"), at(97, "f0 95")}),
     "A001 olt_slot_info mac=00:1a:2b:3c:4d:5e len=99 crc=ok device_type=2 product=RY6200"
     " slot1.status=1 slot1.code=\"00ab\" slot1.pons=4 pad=nonzero@20"},
    {"base_info",
     frame(442, {at(0, "a0 03"), at(2, kMac), text_at(8, "RY9000 chassis"), text_at(40, "V2.1.0"),
                 text_at(56, "HW1.0"), text_at(72, "SN0001"), text_at(104, "2026-12-21 10:17"), text_at(120, "OLT-01"),
                 text_at(184, "core \"north\""), text_at(248, "Rack 3"), text_at(312, "192.168.1.10"),
                 text_at(332, "192.168.1.1"), text_at(352, "255.255.255.0"), at(372, "64 00"),
                 at(436, "00 00 01 02"), at(440, "ea d4")}),
     "A003 olt_base_info mac=00:1a:2b:3c:4d:5e len=442 crc=ok model=\"RY9000 chassis\" app_version=\"V2.1.0\""
     " hw_version=\"HW1.0\" serial=\"SN0001\" date=\"2026-12-21 10:17\" name=\"OLT-01\""
     " description=\"core \\\"north\\\"\" location=\"Rack 3\" ip=\"192.168.1.10\" gw=\"192.168.1.1\""
     " nm=\"255.255.255.0\" vlan=100 extra=258"},
    {"pon_statistic",
     frame(60, {at(0, "a0 04"), at(2, kMac), at(8, "02 03"), at(10, "00 00 00 00 00 00 01 02"),
                at(50, "ff 00 00 00 00 00 00 01"), at(58, "7f 1e")}),
     "A004 olt_pon_statistic mac=00:1a:2b:3c:4d:5e len=60 crc=ok slot=2 pon=3"
     " counters=258,0,0,0,0,18374686479671623681"},
    {"ge_statistic", frame(60, {at(0, "a0 05"), at(2, kMac), at(8, "01 01"), at(58, "53 dd")}),
     "A005 olt_ge_statistic mac=00:1a:2b:3c:4d:5e len=60 crc=ok slot=1 pon=1 counters=0,0,0,0,0,0"},
    {"pon_report", frame(52, {at(0, "a0 09"), at(2, kMac), at(8, "08 08"), at(50, "d8 4d")}),
     "A009 olt_pon_report mac=00:1a:2b:3c:4d:5e len=52 crc=ok slot=8 pon=8"},
    {"onu_info",
     frame(82, {at(0, "a0 02"), at(2, kMac), at(8, "70 b3 d5 01 02 03"), at(15, "01 02 05"), text_at(42, "ab12"),
                at(46, "01"), text_at(47, "room 101"), at(80, "85 14")}),
     "A002 olt_onu_info mac=00:1a:2b:3c:4d:5e len=82 crc=ok slot=1 pon=2 onu_mac=70:b3:d5:01:02:03 onu_no=5"
     " code=\"ab12\" state=1 onu_name=\"room 101\""},
    {"onu_status",
     frame(103, {at(0, "a0 06"), at(2, kMac), at(8, "03 04"), at(10, "70 b3 d5 01 02 04"), at(17, "01"),
                 at(20, "09"), text_at(24, "00:1A:2B:3C:4D:5E"), at(101, "39 d9")}),
     "A006 olt_onu_status mac=00:1a:2b:3c:4d:5e len=103 crc=ok slot=3 pon=4 onu_mac=70:b3:d5:01:02:04 onu_no=9"
     " state=0 marker=1 onu_name=\"00:1A:2B:3C:4D:5E\""},
    // A name that fills all 33 bytes has no terminator; a byte in the zero tail is flagged.
    {"onu_status_full_name_stray_byte",
     frame(103, {at(0, "a0 06"), at(2, kMac), at(8, "03 04"), at(10, "70 b3 d5 01 02 04"), at(17, "01"),
                 at(20, "09"), text_at(24, std::string(33, 'N')), at(60, "07"), at(101, "07 bd")}),
     "A006 olt_onu_status mac=00:1a:2b:3c:4d:5e len=103 crc=ok slot=3 pon=4 onu_mac=70:b3:d5:01:02:04 onu_no=9"
     " state=0 marker=1 onu_name=\"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\" pad=nonzero@60"},
    {"bad_crc_swapped",
     frame(52, {at(0, "a0 09"), at(2, kMac), at(8, "08 08"), at(50, "4d d8")}),
     "A009 olt_pon_report mac=00:1a:2b:3c:4d:5e len=52 crc=bad crc_calc=4dd8 crc_stored=d84d slot=8 pon=8"},
    // A frame of a known type but the wrong length keeps only its envelope.
    {"wrong_length", frame(51, {at(0, "a0 09"), at(2, kMac), at(8, "08 08")}),
     "A009 olt_pon_report mac=00:1a:2b:3c:4d:5e len=51 crc=bad crc_calc=18ed crc_stored=0000"},
};

// These names show up in the test list and in filters, so each what must stay unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Reports, ConsoleDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.what); });

// A text field ends at its first zero byte; what follows in its width is zero too, as the agent
// sends it. The first byte that is not is noted (the console's line does not show it).
TEST(ConsoleDecode, NotesTheFirstByteAfterATextFieldsEnd) {
    const struct {
        Bytes frame;
        int tail;
    } cases[] = {
        {frame(82, {at(0, "a0 02"), at(2, kMac), text_at(47, "room"), text_at(60, "x")}), 60},
        {frame(82, {at(0, "a0 02"), at(2, kMac), text_at(47, "room")}), -1},
        {frame(103, {at(0, "a0 06"), at(2, kMac), text_at(24, std::string(33, 'N'))}), -1},
        {frame(442, {at(0, "a0 03"), at(2, kMac), text_at(72, "SN1"), at(76, "01"), text_at(130, "y")}), 76},
        {frame(442, {at(0, "a0 03"), at(2, kMac), text_at(104, "2026-12-21"), text_at(118, "z")}), 118},
    };
    for (const auto& c : cases) EXPECT_EQ(console::decode_uplink(c.frame.data(), c.frame.size()).text_tail, c.tail);
}

// The given bytes fill 8 to 16, which leaves 17 and 18 as the last two of the 19, where a full
// rename has 52.
TEST(ConsoleDecodeControl, ShortFrameReadsMissingFieldsAsZero) {
    // An ONU rename cut off after the opcode: the name reads empty, not past the frame.
    Bytes f = frame(19, {at(0, "55 03"), at(2, kMac), at(8, "01 04 00 11 22 33 44 55 05")});
    console::Decoded d = console::decode_control(f.data(), f.size());
    // A search, not a full comparison, so the test does not depend on what else is printed for a
    // frame this short; the closing quotes right after text= prove that the name is empty.
    EXPECT_NE(console::fields(d).find(" card=1 pon=4 onu_mac=00:11:22:33:44:55 opcode=5 text=\"\""), std::string::npos);
}

}  // namespace
