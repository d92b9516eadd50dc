// Where the picture goes off a terminal: a log gets it without the whole ONU list, and the view
// file holds it fitted to the size asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/console/output.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;

// Fills one connection with 40 ONUs that differ in the last MAC byte, the number and the name.
// Each frame uses id 1, the id given to opened(). All 40 carry the text ab12, so counting it in
// quotes counts the ONU lines printed.
console::LiveView forty_onus() {
    console::LiveView view;
    const auto t = std::chrono::system_clock::now();
    view.opened(1, "127.0.0.1:5000", t);
    for (uint8_t n = 1; n <= 40; ++n) {
        console::Decoded d;
        d.head = 0xA002;
        d.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        d.crc_ok = true;
        d.body = console::OnuInfo{{0x70, 0xb3, 0xd5, 0x01, 0x02, n}, 1, 1, n, "ab12", 1, "onu " + std::to_string(n)};
        view.frame(1, d, t);
    }
    return view;
}

// Counts occurrences, moving on one character after each match, so overlapping ones count too:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ConsoleOutput, ALogNeverGetsTheWholeOnuList) {
    console::LiveView view = forty_onus();
    testing::internal::CaptureStdout();  // before the output looks whether it writes to a terminal
    console::Output out(true, 11);
    out.print_all(view, "title");
    out.refresh(view, [] { return std::string("title"); }, std::chrono::steady_clock::now() + 1h);
    out.end(view, "title");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, "==== view "), 3u) << log;
    // "view" and the exit: 32 ONU lines each; the periodic print: none.
    EXPECT_EQ(count(log, "\"ab12\""), 64u) << log;
    EXPECT_EQ(count(log, "    ... 8 more ONUs\n"), 2u) << log;
}

TEST(ConsoleOutput, ViewFileHoldsThePictureFittedToItsSize) {
    testing_support::Sandbox box;
    const std::string file = box.path("/view.txt");
    console::LiveView view = forty_onus();
    console::Output out(false, 11, file);
    auto lines = [&] {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const auto now = std::chrono::steady_clock::now();
    EXPECT_LT(out.next_refresh(view), now + 1s) << "a file is due at once";
    out.refresh(view, [] { return std::string("title"); }, now);
    std::string text = lines();
    EXPECT_EQ(count(text, "\n"), 24u) << text;
    EXPECT_NE(text.find("more ONUs\n"), std::string::npos) << text;
    EXPECT_FALSE(box.exists("/view.txt.tmp"));

    out.view_size(40, 30);
    out.refresh(view, [] { return std::string("title"); }, now + 1ms);
    text = lines();
    EXPECT_EQ(count(text, "\n"), 30u) << text;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) EXPECT_LE(l.size(), 40u) << l;
}

TEST(ConsoleOutput, AViewFileThatCannotBeWrittenIsSaidOnce) {
    testing_support::Sandbox box;
    console::LiveView view = forty_onus();
    testing::internal::CaptureStdout();
    console::Output out(false, 11, box.path("/no/such/folder/view.txt"));
    const auto now = std::chrono::steady_clock::now();
    for (int s = 0; s < 3; ++s) out.refresh(view, [] { return std::string("title"); }, now + std::chrono::seconds(s));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, " error view file " + box.path("/no/such/folder/view.txt") + ": No such file or directory\n"), 1u)
        << log;
}

}  // namespace

// The lines under the live picture: a command's echo is longer than 80 columns, and its end
// ("returned=unchanged") goes on over a row of its own instead of being cut off.
TEST(ConsoleOutput, LongEventLinesGoOnOverRowsOfTheirOwn) {
    const std::string echo = "10:17:20.004 #1 rx 5502 card_command mac=00:1a:2b:3c:4d:5e len=16 crc=ok cmd=1 "
                             "returned=unchanged rtt_ms=0.412 card=8 opcode=2";
    const std::deque<std::string> lines = {"10:17:19.000 #1 accept peer=127.0.0.1:40312", "short", echo};
    EXPECT_EQ(console::screen_lines(lines, 2, 80), echo.substr(0, 80) + "\n    " + echo.substr(80) + "\n");
    // Whole lines only, the newest last.
    EXPECT_EQ(console::screen_lines(lines, 3, 80), "short\n" + echo.substr(0, 80) + "\n    " + echo.substr(80) + "\n");
    EXPECT_EQ(console::screen_lines(lines, 1, 80), "");
    EXPECT_EQ(console::screen_lines(lines, 2, 200), "short\n" + echo + "\n");
    EXPECT_EQ(console::screen_lines({""}, 2, 80), "\n");
}
