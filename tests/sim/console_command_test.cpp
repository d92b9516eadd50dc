// The console's command language: each readable command gives one control frame, byte for byte
// as the control-frame tables lay it out (header 55, the ctrl code, the device MAC, the body,
// the CRC low byte first); malformed lines are refused with a reason.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sim/console/command.h"
#include "tests/sim/console_frames.h"

namespace {

using namespace console_test;

// Feeds command lines to parse_command and checks what comes out. A table of lines that end in a
// frame runs through both steps, parse_command and then build_frame, with kDevice as the MAC of
// the connected device, and the bytes must match in full. The tests after it stop at the parsed
// Command: its cut text, its target and number, and whether it still needs a MAC. The last test
// takes lines that must fail and wants an error text with each refusal.
const console::Mac kDevice = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

struct FrameCase {
    const char* what;
    const char* line;
    Bytes frame;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FrameCase. Without it a failing case would be shown as a dump of the struct's bytes instead of
// its name.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }


// Empty because the cases share no set-up; it ties the parameter type to the suite name that
// TEST_P and INSTANTIATE_TEST_SUITE_P both use.
class ConsoleCommandFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ConsoleCommandFrame, BuildsTheDocumentedBytes) {
    const FrameCase& c = GetParam();
    console::Command cmd;
    std::string error;
    // ASSERT, not EXPECT: after a refused line there is no command to build a frame from, and the
    // parser's own reason is what the log should show.
    ASSERT_TRUE(console::parse_command(c.line, cmd, error)) << error;
    ASSERT_EQ(cmd.kind, console::Command::kFrame);
    // kDevice is the fallback here: in card_other_mac the line's own mac= wins, and bytes 2 to 7
    // become 02 00 00 00 00 01.
    EXPECT_EQ(console::build_frame(cmd, kDevice), c.frame);
}

// badcrc inverts both CRC bytes, so ff 64 becomes 00 9b, and swapcrc exchanges them, giving 64 ff.
// Out-of-range numbers still go out if they fit their byte: card 9 op 7 is sent as 09 07. In a
// quoted text \x09 takes two hex digits, so the 2 after it stays a character. raw appends the CRC
// (cb 9e) to the bytes given, while bytes sends them as they stand; $mac stands for the device MAC
// and 01*2 for 01 01.
const FrameCase kFrameCases[] = {
    {"set_name", "set name OLT-7", frame(75, {at(0, "55 01"), at(2, kMac), at(8, "04"), text_at(9, "OLT-7"), at(73, "6d d6")})},
    {"set_description", "set description Core switch room",
     frame(75, {at(0, "55 01"), at(2, kMac), at(8, "05"), text_at(9, "Core switch room"), at(73, "c3 5e")})},
    {"set_location_quoted", "set location \" Rack \\\"3\\\", row\\x092 \"",
     frame(75, {at(0, "55 01"), at(2, kMac), at(8, "06"), text_at(9, " Rack \"3\", row\t2 "), at(73, "1d 0c")})},
    // 40 characters: the name field holds 32, with no terminator.
    {"set_name_cut_to_width", "set name AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
     frame(75, {at(0, "55 01"), at(2, kMac), at(8, "04"), text_at(9, std::string(32, 'A')), at(73, "f6 d4")})},
    {"olt_reboot", "olt reboot", frame(75, {at(0, "55 01"), at(2, kMac), at(8, "01"), at(73, "e6 4a")})},
    {"olt_save_other_header", "hdr=aa olt save", frame(75, {at(0, "aa 01"), at(2, kMac), at(8, "03"), at(73, "a2 14")})},
    {"olt_unknown_opcode", "olt op 9", frame(75, {at(0, "55 01"), at(2, kMac), at(8, "09"), at(73, "61 8b")})},
    {"card_1_enable", "card 1 enable", frame(16, {at(0, "55 02"), at(2, kMac), at(8, "01 01"), at(14, "bb fd")})},
    {"card_8_disable", "card 8 disable", frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 02"), at(14, "ff 64")})},
    {"card_8_reboot", "card 8 reboot", frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 03"), at(14, "c2 a4")})},
    {"card_out_of_range", "card 9 op 7", frame(16, {at(0, "55 02"), at(2, kMac), at(8, "09 07"), at(14, "32 b5")})},
    {"card_bad_crc", "badcrc card 8 disable", frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 02"), at(14, "00 9b")})},
    {"card_swapped_crc", "swapcrc card 8 disable", frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 02"), at(14, "64 ff")})},
    {"card_other_mac", "mac=02:00:00:00:00:01 card 1 enable",
     frame(16, {at(0, "55 02"), at(2, "02 00 00 00 00 01"), at(8, "01 01"), at(14, "2c 00")})},
    {"onu_reboot", "onu 1/4 00:11:22:33:44:55 reboot",
     frame(52, {at(0, "55 03"), at(2, kMac), at(8, "01 04"), at(10, "00 11 22 33 44 55"), at(16, "01"), at(50, "d2 ef")})},
    {"onu_factory", "onu 8/1 00-11-22-33-44-55 factory",
     frame(52, {at(0, "55 03"), at(2, kMac), at(8, "08 01"), at(10, "00 11 22 33 44 55"), at(16, "02"), at(50, "da 44")})},
    {"onu_rename", "onu 2/1 70:B3:D5:01:02:03 rename Flat 3",
     frame(52, {at(0, "55 03"), at(2, kMac), at(8, "02 01"), at(10, "70 b3 d5 01 02 03"), at(16, "05"),
                text_at(17, "Flat 3"), at(50, "df f4")})},
    {"onu_ids_out_of_range", "onu 0/5 00:11:22:33:44:55 reject",
     frame(52, {at(0, "55 03"), at(2, kMac), at(8, "00 05"), at(10, "00 11 22 33 44 55"), at(16, "04"), at(50, "29 09")})},
    {"raw_with_crc", "raw 55 07 $mac 01", hex("55 07 00 1a 2b 3c 4d 5e 01 cb 9e")},
    {"raw_forms", "raw 0x5507 00:1a:2b:3c:4d:5e 01", hex("55 07 00 1a 2b 3c 4d 5e 01 cb 9e")},
    {"bytes_as_given", "bytes 00*15", Bytes(15, 0)},
    {"bytes_two_frames", "bytes 0102 $mac 01*2",
     hex("01 02 00 1a 2b 3c 4d 5e 01 01")},
};

// The what strings become part of the test names, so each must be unique and hold letters, digits
// and underscores alone; GoogleTest rejects a name with a space or a hyphen.
INSTANTIATE_TEST_SUITE_P(Commands, ConsoleCommandFrame, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ConsoleCommand, CutTextIsNoted) {
    console::Command cmd;
    std::string error;
    ASSERT_TRUE(console::parse_command("onu 1/1 00:11:22:33:44:55 rename " + std::string(40, 'x'), cmd, error));
    // The ONU text starts at byte 17 and the CRC at byte 50 of the 52-byte frame, which leaves 33
    // bytes; the 40 characters given lose their last 7.
    EXPECT_EQ(cmd.text.size(), 33u);
    EXPECT_EQ(cmd.note, "text cut to 33 bytes");
}

// A line without an @ prefix has kCurrent as its target, and wait without a number means 10. Blank
// and comment lines parse successfully as kNone, so a script may contain them.
TEST(ConsoleCommand, TargetsAndConsoleCommands) {
    struct Case {
        const char* line;
        console::Command::Kind kind;
        console::Target::Kind target;
        unsigned number;  // connection of @N, or the command's number
    } cases[] = {
        {"@3 card 1 enable", console::Command::kFrame, console::Target::kConnection, 3},
        {"@all set name x", console::Command::kFrame, console::Target::kAll, 0},
        {"reset", console::Command::kReset, console::Target::kCurrent, 0},
        {"@2 close", console::Command::kClose, console::Target::kConnection, 2},
        {"sleep 250", console::Command::kSleep, console::Target::kCurrent, 250},
        {"wait", console::Command::kWait, console::Target::kCurrent, 10},
        {"wait 3", console::Command::kWait, console::Target::kCurrent, 3},
        {"use 4", console::Command::kUse, console::Target::kCurrent, 4},
        {"size 132x50", console::Command::kSize, console::Target::kCurrent, 132},
        {"   # a comment", console::Command::kNone, console::Target::kCurrent, 0},
        {"", console::Command::kNone, console::Target::kCurrent, 0},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that no target or number from the line before can make this
        // one pass.
        console::Command cmd;
        std::string error;
        ASSERT_TRUE(console::parse_command(c.line, cmd, error)) << c.line << ": " << error;
        EXPECT_EQ(cmd.kind, c.kind) << c.line;
        EXPECT_EQ(cmd.target.kind, c.target) << c.line;
        // The table has one number column for two fields: "@3 card 1 enable" is checked against
        // target.id (3), "sleep 250" against cmd.number (250).
        unsigned got = cmd.target.kind == console::Target::kConnection ? cmd.target.id : cmd.number;
        EXPECT_EQ(got, c.number) << c.line;
        // For a size command the number column covers the width, 132; the height has no column, so
        // the 50 is fixed here and a second size row would have to use the same height.
        if (cmd.kind == console::Command::kSize) {
            EXPECT_EQ(cmd.rows, 50u);
        }
    }
}

// A card frame carries a MAC in bytes 2 to 7, so one is needed until mac= supplies it.
TEST(ConsoleCommand, NeedsTheDeviceMacUnlessGiven) {
    console::Command cmd;
    std::string error;
    ASSERT_TRUE(console::parse_command("card 1 enable", cmd, error));
    EXPECT_TRUE(console::needs_device_mac(cmd));
    ASSERT_TRUE(console::parse_command("mac=02:00:00:00:00:01 card 1 enable", cmd, error));
    EXPECT_FALSE(console::needs_device_mac(cmd));
    // Literal bytes without $mac have no place for a MAC, so they can be sent before the device is
    // known.
    ASSERT_TRUE(console::parse_command("bytes 01 02", cmd, error));
    EXPECT_FALSE(console::needs_device_mac(cmd));
}

TEST(ConsoleCommand, RefusesMalformedLines) {
    // Several entries sit just past a limit or beside a line that is accepted. Card 256 does not
    // fit in one byte, though card 9 is allowed; "raw 012" has an odd number of digits; 00*65537
    // is one more than 65536, and 00*0 repeats nothing. badcrc needs a frame whose CRC the console
    // adds, so it is refused before bytes and sleep. A trailing word fails after "card 1 enable",
    // while rename takes the rest of the line as its text.
    const char* bad[] = {
        "frobnicate",
        "card",
        "card x enable",
        "card 256 enable",
        "card 1 explode",
        "onu 1 00:11:22:33:44:55 reboot",
        "onu 1/2 00:11:22:33:44 reboot",
        "onu 1/2 00:11:22:33:44:55",
        "set colour red",
        "set name \"unterminated",
        "set name \"closed\" trailing",
        "olt shutdown",
        "raw",
        "raw zz",
        "raw 012",
        "raw 00*70000",
        "bytes 00*65537",
        "bytes 00*0",
        "badcrc bytes 01 02",
        "sleep",
        "sleep soon",
        "badcrc sleep 5",
        "@0 card 1 enable",
        "@x card 1 enable",
        "mac=00:11 card 1 enable",
        "hdr=123 olt reboot",
        "card 1 enable now",
        "quit now",
        "size 80",
        "size 80x",
        "size 10x24",
        "size 80x24x2",
        "@1 size 80x24",
    };
    for (const char* line : bad) {
        console::Command cmd;
        std::string error;
        EXPECT_FALSE(console::parse_command(line, cmd, error)) << line;
        // A refusal without a reason would leave the user with nothing to act on, so false alone
        // is not enough.
        EXPECT_FALSE(error.empty()) << line;
    }
}

}  // namespace
