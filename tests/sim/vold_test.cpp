/*
 * Checks the virtual OLT on two levels: by calling the model parser and the answering object
 * directly, and by running the built program in a sandbox. The direct tests parse a model text,
 * hand it to an OLT object, pass it raw request bytes, and compare reply bytes and the log line at
 * fixed offsets. A set request changes that object, so a later query to the same object shows its
 * effect. The program tests bind a client datagram socket, start the process, wait for its
 * "listening" line, and then drive it through the socket, its standard input and signals. They
 * judge it by the datagrams that come back, its printed output, its exit status and the files it
 * leaves.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/sandbox.h"
#include "sim/vold/model.h"
#include "sim/vold/olt.h"
#include "tests/sim/vold_request.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using bytes = std::vector<uint8_t>;

// Expected bytes in many tests are derived from these values, so a change here moves them. Text
// counts cards and PONs from 1 while requests count from 0: card 1 is slot byte 0, and PON 1/2 is
// slot 0 with payload byte 1. The multi-byte values were picked to show byte order: 305419896 is
// 0x12345678 and travels as 78 56 34 12.
const char* const kSmallModel =
    "# two cards\n"
    "product_code RY9000\n"
    "name olt-a\n"
    "description desc a\n"
    "location loc a\n"
    "mac 00:1c:3d:90:00:01\n"
    "vlan 300\n"
    "pon 8\n"
    "ge 4\n"
    "extra_value 305419896\n"
    "card 1 code=9a04 aux=1234 mac=00:1c:3d:90:01:00 pons=4 flag=1 label=EP4 card one\n"
    "card 3 status=2 pons=2\n"
    "onu 1/1 mac=5c:00:00:00:00:01 no=7 code=6401 name=first onu\n"
    "onus 1/2 3 mac=5c:00:00:00:01:00 code=ab0c dying=2 rejected=3 name=gen-\n";

// Each call parses afresh, so what one test sets on its OLT never reaches another test.
vold::model small_model() {
    vold::model m;
    std::string error;
    EXPECT_TRUE(vold::parse_model(kSmallModel, m, error)) << error;
    return m;
}

using vold_test::request;

// The line starts empty for each request, so a caller's log holds the text of this one request
// only, even when the same string is passed again.
bytes ask(vold::olt& o, const bytes& req, std::string* log = nullptr) {
    std::string line;
    bytes r = o.answer(req.data(), req.size(), line);
    if (log) *log = line;
    return r;
}

// There is no bounds check: off + n must not pass the end of b. Tests that cut several fields out
// of a reply therefore assert its size first.
bytes slice(const bytes& b, size_t off, size_t n) { return bytes(b.begin() + off, b.begin() + off + n); }

// Set payloads: two zero bytes first, then the fields at their offsets.
bytes card_action(uint8_t action) {
    // The length is part of the request, as the payload's size goes into the header. The action
    // sits at byte 35 of 37, so the final byte stays zero.
    bytes p(37, 0);
    p[35] = action;
    return p;
}
// The MAC takes bytes 3 to 8 and the name starts at 9. The action is at 42, so a name may have at
// most 33 bytes before it runs into that field, and 32 if a zero is to follow it.
bytes onu_action(uint8_t pon, const bytes& mac, uint8_t action, const std::string& name = "") {
    bytes p(44, 0);
    p[2] = pon;
    std::copy(mac.begin(), mac.end(), p.begin() + 3);
    // The name is copied without a terminator. The vector was filled with zeros, and these end the
    // name.
    std::memcpy(p.data() + 9, name.data(), name.size());
    p[42] = action;
    return p;
}

// The text is a std::string because one case holds a NUL byte. Its explicit length of 32 counts
// the 20 bytes of the first line, the NUL, the 0x01, eight characters of " garbage", the 0xff and
// the newline.
struct parse_error_case {
    std::string text;
    const char* error;
};

TEST(VoldModel, RejectsBadLinesWithTheirNumber) {
    const parse_error_case cases[] = {
        {"card 9 pons=4\n", "line 1: card needs a slot number 1 to 8"},
        {"# c\ncard 1 pons=4 bogus\n", "line 2: expected key=value, got \"bogus\""},
        {"card 1 pons=x\n", "line 1: bad card field pons=x"},
        {"onu 1/9 mac=00:00:00:00:00:01\n", "line 1: onu needs SLOT/PON (1-8/1-8)"},
        {"onu 1/1 mac=00:00:00:00:01\n", "line 1: bad onu field mac=00:00:00:00:01"},
        {"onus 1/1 lots mac=00:00:00:00:00:01\n", "line 1: onus needs SLOT/PON and a count"},
        {"product_code RY9000-with-a-very-long-product-code\n",
         "line 1: product_code is longer than 31 characters"},
        {"frobnicate 1\n", "line 1: unknown or bad line \"frobnicate 1\""},
        // A binary file's bytes are shown escaped, the message not cut at its first NUL.
        {std::string("product_code RY6400\n\0\x01 garbage\xff\n", 32),
         "line 2: unknown or bad line \"\\x00\\x01 garbage\\xff\""},
        {"card 1 pons=\x1b\n", "line 1: bad card field pons=\\x1b"},
        // Description and location may fill their 64 bytes, no more.
        {"description " + std::string(65, 'd') + "\n", "line 1: description is longer than 64 characters"},
        // The agent keeps 128 ONUs per PON.
        {"onus 1/1 129 mac=00:00:00:00:01:00\n", "line 1: PON 1/1 would hold more than 128 ONUs"},
        {"onus 2/3 128 mac=00:00:00:00:01:00\nonu 2/3 mac=00:00:00:00:00:01\n",
         "line 2: PON 2/3 would hold more than 128 ONUs"},
    };
    // The model and the error start fresh for each case, so nothing parsed from one text can
    // affect the next.
    for (const auto& c : cases) {
        vold::model m;
        std::string error;
        EXPECT_FALSE(vold::parse_model(c.text, m, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(VoldModel, ShippedModelsParse) {
    // These totals are tied to the model files: adding or removing a card or an ONU there needs
    // the same change here. No largest PON may pass the parser's limit of 128, which ry9000.model
    // reaches exactly.
    struct shipped {
        const char* file;
        const char* product;
        int cards;
        size_t onus;
        size_t largest_pon;
    } models[] = {
        {"ry9000.model", "RY9000", 8, 2252, 128},
        {"ry6200.model", "RY6200", 1, 119, 64},
        {"ry6400.model", "RY6400", 1, 62, 40},
    };
    for (const auto& s : models) {
        std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/" + s.file);
        std::stringstream text;
        text << in.rdbuf();
        vold::model m;
        std::string error;
        ASSERT_TRUE(vold::parse_model(text.str(), m, error)) << s.file << ": " << error;
        EXPECT_EQ(m.product_code, s.product);
        int cards = 0;
        size_t onus = 0, largest = 0;
        for (const auto& c : m.cards) {
            // The comparison adds 1 for each slot that is not empty, so a disabled card counts as
            // a card as well.
            cards += c.status != vold::card_empty;
            for (const auto& pon : c.onus) {
                onus += pon.size();
                largest = std::max(largest, pon.size());
            }
        }
        EXPECT_EQ(cards, s.cards) << s.file;
        EXPECT_EQ(onus, s.onus) << s.file;
        EXPECT_EQ(largest, s.largest_pon) << s.file;
    }
}

TEST(VoldAnswer, SystemInformationAtItsOffsets) {
    vold::olt o(small_model());
    std::string log;
    bytes r = ask(o, request(0, 46, {}, 0x1234), &log);
    EXPECT_EQ(log, "req type=46 slot=0 len=0 tag=4660");
    // The size is 9 header bytes and 562 payload bytes. An assertion and not an expectation,
    // because the slices below read up to byte 502 and would run past the end of a shorter reply.
    ASSERT_EQ(r.size(), 571u);
    // The header is slot, type, tag and length, the last three low byte first: type 46 is 2e 00,
    // tag 0x1234 is 34 12 (4660 in the log), and length 562 is 0x0232, so 32 02. The last two
    // bytes are zero on success.
    EXPECT_EQ(slice(r, 0, 9), (bytes{0x00, 0x2e, 0x00, 0x34, 0x12, 0x32, 0x02, 0x00, 0x00}));
    EXPECT_EQ(slice(r, 9, 7), (bytes{'R', 'Y', '9', '0', '0', '0', 0}));
    EXPECT_EQ(slice(r, 9 + 128, 6), (bytes{'o', 'l', 't', '-', 'a', 0}));
    EXPECT_EQ(slice(r, 9 + 192, 7), (bytes{'d', 'e', 's', 'c', ' ', 'a', 0}));
    EXPECT_EQ(slice(r, 9 + 256, 6), (bytes{'l', 'o', 'c', ' ', 'a', 0}));
    EXPECT_EQ(slice(r, 9 + 320, 6), (bytes{0x00, 0x1c, 0x3d, 0x90, 0x00, 0x01}));
    // VLAN 300 is 0x012c, low byte first. The two bytes checked next are the model's PON and GE
    // counts, 8 and 4, one byte each.
    EXPECT_EQ(slice(r, 9 + 392, 2), (bytes{0x2c, 0x01}));
    EXPECT_EQ(slice(r, 9 + 456, 2), (bytes{0x08, 0x04}));
    EXPECT_EQ(slice(r, 9 + 490, 4), (bytes{0x78, 0x56, 0x34, 0x12}));
}

TEST(VoldAnswer, SlotInformation) {
    vold::olt o(small_model());
    bytes r = ask(o, request(0, 0));
    // The whole reply is compared, unused bytes included: 9 header and 49 payload bytes. The label
    // starts at payload byte 15 and has 33 bytes, here 12 characters and 21 zeros, which puts the
    // flag at byte 48. The card's code 9a04 travels low byte first, as 04 9a.
    const bytes expected = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00,            // header, len 49
        0x01, 0x01, 0x34, 0x12, 0x04, 0x9a, 0x00, 0x00,                  // no, status, aux, code
        0x00, 0x1c, 0x3d, 0x90, 0x01, 0x00, 0x04,                        // MAC, PONs
        'E', 'P', '4', ' ', 'c', 'a', 'r', 'd', ' ', 'o', 'n', 'e',
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // label to byte 47
        0x01};                                                           // flag
    EXPECT_EQ(r, expected);
    // Slot byte 2 asks for card 3, which the model gives status 2. Slot byte 5 names slot 6, which
    // the model does not mention, and still gets an answer, with status 0.
    EXPECT_EQ(slice(ask(o, request(2, 0)), 9, 2), (bytes{0x03, 0x02})) << "disabled card";
    EXPECT_EQ(slice(ask(o, request(5, 0)), 9, 2), (bytes{0x06, 0x00})) << "empty slot";
}

TEST(VoldAnswer, OnuTableEntries) {
    vold::olt o(small_model());
    std::string log;
    bytes r = ask(o, request(0, 1, {0x01}), &log);
    EXPECT_EQ(log, "req type=1 slot=0 len=1 tag=0 pon=1 onus=3");
    // Three entries of 60 bytes make 180. Three more payload bytes surround them: the PON byte
    // ahead of the entries and two behind them. The length field is thus 183, or 0xb7.
    ASSERT_EQ(r.size(), 9u + 3 + 180);
    EXPECT_EQ(slice(r, 0, 10), (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0xb7, 0x00, 0x00, 0x00, 0x01}));
    // Entry k starts at reply byte 10 + 60 * k, after the 9 header bytes and the PON byte.
    const size_t e0 = 10, e1 = 70, e2 = 130;
    // The model's "onus" line gives a base MAC ending in 01:00, and the first generated ONU has
    // 01:01. Byte 11 is the ONU number plus one, so number 1 is sent as 2. Unlike the card's code,
    // the type code at bytes 15 and 16 travels high byte first: ab 0c.
    EXPECT_EQ(slice(r, e0, 17), (bytes{0x00, 0x00, 0x5c, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
                                       0x01, 0x02, 0x00, 0x00, 0x00, 0xab, 0x0c}));
    EXPECT_EQ(slice(r, e0 + 17, 8), (bytes{'g', 'e', 'n', '-', '0', '0', '1', 0}));
    EXPECT_EQ(slice(r, e1 + 8, 4), (bytes{0x03, 0x00, 0x01, 0x03})) << "dying, number 2";
    EXPECT_EQ(slice(r, e2 + 8, 4), (bytes{0x01, 0x01, 0x01, 0x04})) << "rejected, number 3";

    bytes one = ask(o, request(0, 1, {0x00}));
    EXPECT_EQ(slice(one, 10 + 11, 1), (bytes{0x08})) << "ONU number 7 travels as 8";
    // The card has 4 PONs, so PON byte 4 asks for a fifth. The reply is a normal table with no
    // entries: 9 header bytes and the 3 that surround the entries, 12 in all.
    EXPECT_EQ(ask(o, request(0, 1, {0x04})).size(), 12u) << "beyond the card's PONs: no ONUs";
}

TEST(VoldAnswer, UnknownTypeIsNotSupported) {
    vold::olt o(small_model());
    std::string log;
    // An unknown type still gets a reply, a bare header with slot and type echoed, length 0 and a
    // 1 in byte 7. The set tests read the same byte to tell a refusal from a success.
    bytes r = ask(o, request(1, 9), &log);
    EXPECT_EQ(r, (bytes{0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(log, "req type=9 slot=1 len=0 tag=0 ret=not-supported");
}

TEST(VoldSet, SystemPropertyShowsInTheNextSystemReply) {
    vold::olt o(small_model());
    // The name starts at payload byte 2, the description at 34 and the location at 98. The last
    // two have 64 bytes each, so the location ends at 162, the payload's size.
    bytes p(162, 0);
    std::memcpy(&p[2], "new-name", 8);
    std::memcpy(&p[34], "new desc", 8);
    std::memcpy(&p[98], "new loc", 7);
    std::string log;
    bytes r = ask(o, request(0, 83, p), &log);
    EXPECT_EQ(r, (bytes{0x00, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(log, "req type=83 slot=0 len=162 tag=0 name=\"new-name\" description=\"new desc\" "
                   "location=\"new loc\"");
    // The set reply carries no payload, so the only way to see that the values were kept is to ask
    // the same OLT again.
    bytes s = ask(o, request(0, 46));
    EXPECT_EQ(slice(s, 9 + 128, 9), (bytes{'n', 'e', 'w', '-', 'n', 'a', 'm', 'e', 0}));
    EXPECT_EQ(slice(s, 9 + 256, 8), (bytes{'n', 'e', 'w', ' ', 'l', 'o', 'c', 0}));

    // Description and location that fill their 64 bytes come back whole, with no zero between
    // them and the next field.
    std::fill(p.begin() + 34, p.begin() + 98, 'd');
    // Two different letters make the border between the fields visible: a value cut short or
    // running over would change a letter or leave a zero in the 128 bytes compared below.
    std::fill(p.begin() + 98, p.begin() + 162, 'l');
    ask(o, request(0, 83, p), &log);
    EXPECT_NE(log.find("description=\"" + std::string(64, 'd') + "\" location=\"" + std::string(64, 'l') + "\""),
              std::string::npos) << log;
    s = ask(o, request(0, 46));
    // Description and location are neighbours in the set payload (34 to 161) and in the system
    // reply (192 to 319), so one comparison of 128 bytes covers both.
    EXPECT_EQ(slice(s, 9 + 192, 128), bytes(p.begin() + 34, p.begin() + 162));
    EXPECT_EQ(slice(s, 9 + 320, 6), (bytes{0x00, 0x1c, 0x3d, 0x90, 0x00, 0x01})) << "the device MAC follows";
}

TEST(VoldModel, FullWidthDescriptionAndLocationAreServedWhole) {
    // The same widths as in the set request, but read from a model text. The parser refuses 65
    // characters, so 64 is the longest value that can reach the reply.
    const std::string text = std::string("description ") + std::string(64, 'd') + "\nlocation " +
                             std::string(64, 'l') + "\nmac 11:22:33:44:55:66\n";
    vold::model m;
    std::string error;
    ASSERT_TRUE(vold::parse_model(text, m, error)) << error;
    vold::olt o(std::move(m));
    bytes s = ask(o, request(0, 46));
    bytes expected(128, 'l');
    std::fill(expected.begin(), expected.begin() + 64, 'd');
    EXPECT_EQ(slice(s, 9 + 192, 128), expected);
    EXPECT_EQ(slice(s, 9 + 320, 6), (bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
}

TEST(VoldSet, CardActions) {
    // The second argument is the number of polls for which a restarted card stays in its passing
    // state. The checks after action 1 depend on it.
    vold::olt o(small_model(), 2);
    // Reply byte 10 is payload byte 1, the card's status. Each call sends a real request and
    // counts as a poll, so an added or removed call changes what the later ones see.
    auto status = [&] { return ask(o, request(0, 0))[10]; };
    // The reply's size stands for the number of ONUs: 12 bytes for an empty table, and 12 + 3 * 60
    // = 192 for the three on this PON.
    auto onus = [&] { return ask(o, request(0, 1, {0x01})).size(); };
    std::string log;

    ask(o, request(0, 28, card_action(3)), &log);
    EXPECT_EQ(log, "req type=28 slot=0 len=37 tag=0 action=3 (disable)");
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(onus(), 12u) << "a disabled card has no ONUs";
    ask(o, request(0, 28, card_action(2)));
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(onus(), 192u);

    ask(o, request(0, 28, card_action(1)));
    // With a count of 2, the first two queries after the restart answer 3 and the third answers 1.
    // The order of these three lines is the test.
    EXPECT_EQ(status(), 3);
    EXPECT_EQ(status(), 3);
    EXPECT_EQ(status(), 1) << "up again after two polls";

    EXPECT_EQ(ask(o, request(4, 28, card_action(2)))[7], 1) << "no card in slot 5";
    EXPECT_EQ(ask(o, request(0, 28, card_action(9)))[7], 1) << "unknown action";
}

TEST(VoldSet, OnuActions) {
    // Here the count is 3: an ONU told to restart is shown offline in that many tables before it
    // comes back.
    vold::olt o(small_model(), 3);
    // This is the first generated ONU on PON 1/2, so its entry starts at reply byte 10 and the
    // offsets below need no search.
    const bytes mac = {0x5c, 0x00, 0x00, 0x00, 0x01, 0x01};
    auto entry = [&] { return ask(o, request(0, 1, {0x01})); };
    std::string log;

    // The rename has to come first: action 4 further down is checked by the name going back to
    // gen-001, which would prove nothing if the name had never changed.
    EXPECT_EQ(ask(o, request(0, 82, onu_action(1, mac, 0, "renamed")), &log)[7], 0);
    EXPECT_EQ(log, "req type=82 slot=0 len=44 tag=0 pon=1 mac=5c:00:00:00:01:01 action=0 (rename) "
                   "name=\"renamed\"");
    EXPECT_EQ(slice(entry(), 10 + 17, 8), (bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd', 0}));

    ask(o, request(0, 82, onu_action(1, mac, 1)));
    // Byte 8 of the entry is the state, 2 for offline and 1 for online. Each call of entry() is
    // one of the counted polls, so the table must not be fetched for other purposes inside this
    // run.
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(entry()[10 + 8], 0x02) << "offline, poll " << poll;
    EXPECT_EQ(entry()[10 + 8], 0x01) << "back online";

    ask(o, request(0, 82, onu_action(1, mac, 4)));
    // One reply is kept for both checks, because a second request would be another poll and could
    // show a later state.
    bytes after = entry();
    EXPECT_EQ(after[10 + 8], 0x02);
    EXPECT_EQ(slice(after, 10 + 17, 8), (bytes{'g', 'e', 'n', '-', '0', '0', '1', 0})) << "factory name";

    EXPECT_EQ(ask(o, request(0, 82, onu_action(1, {1, 2, 3, 4, 5, 6}, 1)), &log)[7], 1);
    EXPECT_NE(log.find("no-such-onu"), std::string::npos);
    // A payload of 20 bytes cannot hold the action at byte 42. The request is refused in byte 7,
    // as for an unknown ONU, and only the log tells the two reasons apart.
    EXPECT_EQ(ask(o, request(0, 82, bytes(20, 0)), &log)[7], 1);
    EXPECT_NE(log.find("short"), std::string::npos);
}

// The program's switches, seen from a client socket in a sandbox.
class VoldProgram : public ::testing::Test {
protected:
    // The model file must exist before start() names it on the command line. The client socket is
    // bound because a datagram socket without an address gives the daemon nowhere to send its
    // reply.
    void SetUp() override {
        sandbox_.write("/model", kSmallModel);
        appliance::sandbox_socket_address("/tmp/client", client_);
        appliance::sandbox_socket_address("/tmp/cmd_daemon", daemon_);
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&client_), sizeof client_), 0);
    }
    void TearDown() override { close(fd_); }

    // The wait for "listening" matters: a request sent before the daemon has bound its socket
    // would fail, and the test would then blame a missing reply. The process ends with the
    // returned pointer's owner, so callers keep it alive while they send.
    std::unique_ptr<testing_support::Process> start(std::vector<std::string> switches) {
        std::vector<std::string> argv = {testing_support::bin_path("virtual_olt"), "--model",
                                         sandbox_.path("/model")};
        argv.insert(argv.end(), switches.begin(), switches.end());
        auto p = std::make_unique<testing_support::Process>(argv);
        EXPECT_TRUE(p->wait_for("listening", std::chrono::seconds(10))) << p->output();
        return p;
    }
    struct datagram {
        bytes data;
        std::string from;
    };
    // Datagrams that arrive within `ms` after the first one (or within 2 s for the first).
    std::vector<datagram> collect(int ms) {
        std::vector<datagram> out;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // The wait starts again after each datagram, so `ms` limits the gap between two of
            // them and not the whole time. A test that expects silence pays the full 2 seconds.
            if (poll(&p, 1, out.empty() ? 2000 : ms) <= 0) return out;
            bytes buf(200000);
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            buf.resize(static_cast<size_t>(n));
            // A sender without a bound path returns an address no longer than its family field,
            // and sun_path then holds nothing from it. A datagram of zero bytes is still recorded,
            // which the --empty case relies on.
            out.push_back({buf, len > sizeof(sa_family_t) ? from.sun_path : ""});
        }
    }
    void send(const bytes& req) {
        sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&daemon_), sizeof daemon_);
    }

    testing_support::Sandbox sandbox_;
    sockaddr_un client_{}, daemon_{};
    int fd_ = -1;
};

// The model, the event script and the fleet's list are regular files of a bounded size: a FIFO
// would hold the start for ever, /dev/zero would be read until memory runs out, a directory
// would serve an empty model. Each is refused at once, saying why.
TEST_F(VoldProgram, InputFilesMustBeRegularAndBounded) {
    using testing_support::StrangeKind;
    // Only the option under test points at the bad file. An event script also needs a good model,
    // or the run could end for a different reason.
    struct input_case {
        const char* option;
        std::vector<std::string> rest;  // the other switches the run needs
    } inputs[] = {
        {"--model", {}},
        {"--events", {"--model", sandbox_.path("/model")}},
        {"--serve", {}},
    };
    struct file_case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* why;
    } files[] = {
        {"fifo", [](const std::string& p) { make_strange_file(p, StrangeKind::fifo_without_writer); },
         "not a regular file"},
        {"link to /dev/zero", [](const std::string& p) { make_strange_file(p, StrangeKind::link_to_dev_zero); },
         "not a regular file"},
        {"directory", [](const std::string& p) { make_strange_file(p, StrangeKind::directory); },
         "not a regular file"},
        {"17 MiB", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 17 << 20), 0); }, "larger than 16 MiB"},
    };
    for (const auto& in : inputs)
        for (const auto& f : files) {
            const std::string path = sandbox_.path("/input");
            // Every round starts from an empty regular file, because truncate() can only stretch a
            // file that exists. At 17 << 20 bytes the file is 1 MiB over the limit, without that
            // much data being written.
            sandbox_.write("/input", "");
            f.make(path);
            std::vector<std::string> argv = {testing_support::bin_path("virtual_olt"), in.option, path};
            argv.insert(argv.end(), in.rest.begin(), in.rest.end());
            testing_support::Process olt(argv);
            // The time limit is part of the check: opening a FIFO that has no writer would block,
            // and the program would not exit within 5 seconds.
            EXPECT_EQ(olt.wait_exit(std::chrono::seconds(5)), 1) << in.option << " " << f.name << "\n" << olt.output();
            EXPECT_NE(olt.output().find("virtual_olt: cannot read " + path + ": " + f.why + "\n"), std::string::npos)
                << in.option << " " << f.name << "\n" << olt.output();
            // The next round reuses this path. remove_all also deletes a directory, and for a link
            // it removes the link and not its target.
            std::filesystem::remove_all(path);
        }
}

// Peak resident memory of a process, in kB.
long peak_kb(pid_t pid) {
    // VmHWM is the kernel's high-water mark, which does not fall when memory is freed, so a short
    // peak between two readings still shows. atol skips the blanks after the label and stops
    // before the unit. A missing field gives -1, which the caller's check for a positive value
    // catches.
    const std::string status = testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// One endless line holds no more than the line limit, is refused once and skipped to its end;
// what a refused line or event echoes shows its bytes escaped, never raw on the terminal.
TEST_F(VoldProgram, ControlLinesAreCappedAndEchoedEscaped) {
    auto olt = start({});
    const long before = peak_kb(olt->pid());
    ASSERT_GT(before, 0);
    // Eight writes of 1 MiB form a single line, since no newline is sent until the next write. It
    // begins like a real command, so acting on its start instead of refusing it would show.
    for (int i = 0; i < 8; ++i) olt->write_stdin((i ? "" : "silent ") + std::string(1 << 20, 'x'));
    olt->write_stdin("\nsilent on\n");
    // The second command is obeyed only if the rest of the long line was skipped up to its
    // newline. If the tail were read as further lines, the count of refusals below would be above
    // 1.
    ASSERT_TRUE(olt->wait_for("ctl silent=1", std::chrono::seconds(20))) << olt->output().substr(0, 2000);
    EXPECT_NE(olt->output().find("ctl refused: a line longer than 1024 bytes: silent xxxxxxxxx"), std::string::npos)
        << olt->output().substr(0, 2000);
    // The allowed growth of 2048 kB is a quarter of the 8192 kB sent, so a program that stored the
    // line would fail by a wide margin.
    EXPECT_LT(peak_kb(olt->pid()) - before, 2048) << "kB more at the peak after an 8 MiB line";
    EXPECT_EQ(olt->count("ctl refused"), 1u);

    // Backslashes are doubled in the echo, so an escape such as \x01 cannot be confused with the
    // same four characters typed by hand. The tab case shows that escapes have two digits: \x09
    // followed by the typed 1.
    struct echo_case {
        std::string line;
        std::string shown;
    } echoes[] = {
        {"frob\x01\x1b[2J\\ \xff", "ctl unknown: frob\\x01\\x1b[2J\\\\ \\xff\n"},
        {"@9\t1", "ctl unknown: @9\\x091\n"},
        {"onu rename 1/1 5c:00:00:00:00:99 a\x07z",
         "event refused: onu rename 1/1 5c:00:00:00:00:99 a\\x07z: no ONU 5c:00:00:00:00:99 on PON 1/1\n"},
        {"onu bogus 1/1\x1b", "event refused: onu bogus 1/1\\x1b: unknown event \"onu bogus\"\n"},
    };
    for (const auto& e : echoes) {
        // The search starts at the output's present end, so text printed for an earlier row cannot
        // satisfy this one.
        const size_t mark = olt->output().size();
        olt->write_stdin(e.line + "\n");
        EXPECT_TRUE(olt->wait_for(e.shown, std::chrono::seconds(2), mark)) << olt->output().substr(mark);
    }
}

// What the contract leaves free, varied: the corrTag answered 0, junk from a seed that gives the
// same bytes again, replies held back a random share of the jitter; the same at run time.
TEST_F(VoldProgram, TagsJunkAndJitterFromTheCommandLineAndAtRunTime) {
    const std::vector<std::string> varied = {"--junk", "all", "--junk-seed", "5", "--tags", "zero",
                                             "--jitter-ms", "50"};
    bytes first;
    // Two separate processes get the same seed and the same single request. The second reply must
    // equal the first byte for byte, so the junk may not depend on time, process or memory.
    for (int run = 0; run < 2; ++run) {
        auto olt = start(varied);
        EXPECT_TRUE(olt->wait_for("virtual_olt: silent=0 late_ms=0 mismatch=0 foreign=0 empty=0 tags=zero junk=all "
                                  "jitter_ms=50 junk_seed=5\n",
                                  std::chrono::seconds(2)))
            << olt->output();
        send(request(0, 46, {}, 0x1234));
        std::vector<datagram> got = collect(100);
        ASSERT_EQ(got.size(), 1u) << olt->output();
        EXPECT_EQ(slice(got[0].data, 0, 5), (bytes{0x00, 0x2e, 0x00, 0x00, 0x00})) << "tag 0";
        if (run == 0) first = got[0].data;
        else EXPECT_EQ(got[0].data, first) << "the same seed, the same junk";
    }

    auto olt = start({});
    auto tag_of_reply = [&] {
        send(request(0, 46, {}, 0x1234));
        std::vector<datagram> got = collect(100);
        // The two tag bytes are joined low byte first. No reply, or more than one, gives -1, which
        // no 16-bit tag can equal.
        return got.size() == 1 ? got[0].data[3] | got[0].data[4] << 8 : -1;
    };
    EXPECT_EQ(tag_of_reply(), 0x1234) << "echoed by default";
    // The rows run in order against one process and build on each other: the junk set in the
    // second row is still in force in the fourth. The last two rows are refused and must leave the
    // tag echo as it was.
    struct line_case {
        const char* line;
        const char* confirmed;
        int tag;
    } lines[] = {
        {"tags zero", "ctl silent=0 late_ms=0 mismatch=0 foreign=0 empty=0 tags=zero junk=none jitter_ms=0\n", 0},
        {"junk sys,ret", "ctl silent=0 late_ms=0 mismatch=0 foreign=0 empty=0 tags=zero junk=sys,ret jitter_ms=0\n", 0},
        {"jitter 20", "ctl silent=0 late_ms=0 mismatch=0 foreign=0 empty=0 tags=zero junk=sys,ret jitter_ms=20\n", 0},
        {"tags echo", "ctl silent=0 late_ms=0 mismatch=0 foreign=0 empty=0 tags=echo junk=sys,ret jitter_ms=20\n",
         0x1234},
        {"junk bogus", "ctl unknown: junk bogus\n", 0x1234},
        {"tags maybe", "ctl unknown: tags maybe\n", 0x1234},
    };
    for (const auto& l : lines) {
        const size_t mark = olt->output().size();
        olt->write_stdin(std::string(l.line) + "\n");
        EXPECT_TRUE(olt->wait_for(l.confirmed, std::chrono::seconds(2), mark)) << olt->output().substr(mark);
        EXPECT_EQ(tag_of_reply(), l.tag) << l.line;
    }
}

TEST_F(VoldProgram, SwitchesShapeTheReplies) {
    // A mismatch count of 2 gives three datagrams: two with a wrong slot byte, then the true
    // reply. This is why the sender and size are checked on the last datagram and the slot byte on
    // the first.
    struct switch_case {
        std::vector<std::string> args;
        size_t datagrams;
        const char* from;    // sender of the last datagram
        size_t last_size;
        const char* log_tail;
    } cases[] = {
        {{}, 1, "/tmp/cmd_daemon", 571, "req type=46 slot=0 len=0 tag=0 reply=571\n"},
        {{"--silent"}, 0, "", 0, "req type=46 slot=0 len=0 tag=0 reply=none (silent)\n"},
        {{"--mismatch", "2"}, 3, "/tmp/cmd_daemon", 571, "mismatch=2 reply=571\n"},
        {{"--foreign"}, 1, "/tmp/cmd_daemon.foreign", 571, "foreign reply=571\n"},
        {{"--empty"}, 1, "/tmp/cmd_daemon", 0, "reply=0\n"},
        {{"--late-ms", "300"}, 1, "/tmp/cmd_daemon", 571, "late_ms=300 reply=571\n"},
    };
    for (const auto& c : cases) {
        auto olt = start(c.args);
        send(request(0, 46));
        std::vector<datagram> got = collect(200);
        ASSERT_EQ(got.size(), c.datagrams) << olt->output();
        if (c.datagrams) {
            EXPECT_EQ(got.back().from, sandbox_.path(c.from));
            EXPECT_EQ(got.back().data.size(), c.last_size);
            if (c.datagrams > 1) {
                EXPECT_EQ(got[0].data[0], 1) << "mismatching slot byte";
            }
        }
        // The log line is waited for, because the reply may reach the client before the program's
        // output has been read.
        EXPECT_TRUE(olt->wait_for(c.log_tail, std::chrono::seconds(2))) << olt->output();
        olt->signal(SIGTERM);
        // A clean exit also matters to the next row, which starts another daemon at the same
        // socket path.
        EXPECT_EQ(olt->wait_exit(std::chrono::seconds(5)), 0);
        EXPECT_FALSE(sandbox_.exists("/tmp/cmd_daemon")) << "socket path removed on exit";
    }
}

// A client that stops reading fills its queue: the daemon drops what does not fit, says so, and
// goes on answering others. A client gone before its reply is an error, not a send.
TEST_F(VoldProgram, RepliesThatCannotGoOutAreLoggedAndNeverBlock) {
    auto olt = start({});
    auto client_at = [&](const char* fixed) {
        sockaddr_un a{};
        appliance::sandbox_socket_address(fixed, a);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << fixed;
        return fd;
    };
    // Short requests, far more than any queue holds; never waiting on the daemon for long, so
    // that a daemon stuck in a send fails the test instead of hanging it.
    const bytes ask_info = slice(request(0, 46), 0, 7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int sent = 0;
    // Replies are deliberately left unread on fd_, so its queue fills. Only accepted sends count;
    // a full daemon queue means a pause of 1 ms and another try, until the deadline.
    while (sent < 1000 && std::chrono::steady_clock::now() < deadline) {
        if (sendto(fd_, ask_info.data(), ask_info.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&daemon_),
                   sizeof daemon_) >= 0)
            ++sent;
        else
            usleep(1000);
    }
    ASSERT_EQ(sent, 1000) << "the daemon stopped reading\n" << olt->output();
    EXPECT_TRUE(olt->wait_for("reply=none (dropped: the client's queue is full)\n", std::chrono::seconds(5)))
        << olt->output();

    // This client has a queue of its own, so its reply shows that the full one holds back nobody
    // else.
    int other = client_at("/tmp/other");
    sendto(other, ask_info.data(), ask_info.size(), 0, reinterpret_cast<sockaddr*>(&daemon_), sizeof daemon_);
    pollfd p{other, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "another client is still answered\n" << olt->output();
    close(other);

    // The delay of 300 ms leaves time to close the client's socket after its request is in and
    // before its reply goes out. The socket's path stays on disk after close(), so the send fails
    // with "Connection refused" and not with a missing file.
    olt->write_stdin("late 300\n");
    ASSERT_TRUE(olt->wait_for("ctl silent=0 late_ms=300", std::chrono::seconds(2)));
    int gone = client_at("/tmp/gone");
    sendto(gone, ask_info.data(), ask_info.size(), 0, reinterpret_cast<sockaddr*>(&daemon_), sizeof daemon_);
    close(gone);
    EXPECT_TRUE(olt->wait_for("late_ms=300 reply=none (error: sendto: Connection refused)\n", std::chrono::seconds(5)))
        << olt->output();
}

TEST_F(VoldProgram, SwitchesChangeAtRunTime) {
    auto olt = start({});
    olt->write_stdin("silent on\n");
    // Control lines and requests reach the program by different ways, so their order is not fixed.
    // Waiting for the confirmation makes sure that the switch is in force before the request is
    // sent.
    ASSERT_TRUE(olt->wait_for("ctl silent=1", std::chrono::seconds(2)));
    send(request(0, 46));
    EXPECT_TRUE(collect(100).empty());
    olt->write_stdin("silent off\n");
    ASSERT_TRUE(olt->wait_for("ctl silent=0", std::chrono::seconds(2)));
    send(request(0, 46));
    EXPECT_EQ(collect(100).size(), 1u);
}

// Events from a script and from the control input: each applied one numbered and timed in the
// event log, seen by the next request; a refused one printed with its reason and not logged.
TEST_F(VoldProgram, EventsFromScriptAndControlAreLogged) {
    sandbox_.write("/events", "at 0 onu offline 1/1 5c:00:00:00:00:01\nat 0.2 card fail 3\n");
    auto olt = start({"--events", sandbox_.path("/events"), "--event-log", sandbox_.path("/events.log")});
    // Waiting for the second event covers the first as well, since events are numbered as they are
    // applied. Only then does the request below have to show the ONU offline.
    ASSERT_TRUE(olt->wait_for("event 2 00:1c:3d:90:00:01 card fail 3\n", std::chrono::seconds(5))) << olt->output();
    send(request(0, 1, {0x00}));
    std::vector<datagram> got = collect(100);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[10 + 8], 0x02) << "offline in the next table";

    // A fleet's own events name their source; a refused one is said with its reason at run time.
    olt->write_stdin("onu rename 1/2 5c:00:00:00:01:01 renamed\nonu join 1/2 5c:00:00:00:01:01\nscript card up 3\n"
                     "scenario pon cut 1/2\nscenario silent on\n");
    ASSERT_TRUE(olt->wait_for("event refused: onu join 1/2 5c:00:00:00:01:01 code=0000: an ONU 5c:00:00:00:01:01 "
                              "is already on PON 1/2\n",
                              std::chrono::seconds(5)))
        << olt->output();
    ASSERT_TRUE(olt->wait_for("ctl unknown: scenario silent on\n", std::chrono::seconds(5))) << olt->output();
    olt->signal(SIGTERM);
    // The log is read after the process has ended, so no line can still be on its way to the file.
    ASSERT_EQ(olt->wait_exit(std::chrono::seconds(5)), 0);

    std::istringstream log(sandbox_.read("/events.log"));
    const char* expected[] = {"script onu offline 1/1 5c:00:00:00:00:01", "script card fail 3",
                              "ctl onu rename 1/2 5c:00:00:00:01:01 renamed", "script card up 3",
                              "scenario pon cut 1/2"};
    std::string line;
    double last = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_TRUE(std::getline(log, line)) << "line " << i + 1;
        // A log line holds a sequence number, the time, a field starting with "+", the device MAC
        // and then source and event. The remainder keeps the blank in front of it, which is why
        // the comparison adds one.
        std::istringstream f(line);
        unsigned seq;
        double at;
        std::string since, device, rest;
        f >> seq >> at >> since >> device;
        std::getline(f, rest);
        // Numbers run on without gaps across the three sources. The refused join came between the
        // rename and the "card up" and used up no number.
        EXPECT_EQ(seq, i + 1) << line;
        EXPECT_GE(at, last) << line;
        EXPECT_GT(at, 1.6e9) << "seconds since 1970: " << line;
        EXPECT_EQ(since[0], '+') << line;
        EXPECT_EQ(device, "00:1c:3d:90:00:01");
        EXPECT_EQ(rest, std::string(" ") + expected[i]);
        last = at;
    }
    EXPECT_FALSE(std::getline(log, line)) << "refused events are not in the log: " << line;
}

// A script is played against the model before the daemon answers anything: every line that would
// be refused when its time comes is said with its number (an ONU the model lacks, an event that an
// earlier line made impossible), status 2, and no socket is left behind.
TEST_F(VoldProgram, AScriptThatTheModelRefusesIsSaidBeforeItStarts) {
    sandbox_.write("/events", "# offline twice, an ONU the model lacks, a card in an empty slot\n"
                              "at 0 onu offline 1/1 5c:00:00:00:00:01\n"
                              "at 5 onu offline 1/1 5c:00:00:00:00:01\n"
                              "at 9 onu dying 1/1 5c:00:00:00:00:99\n"
                              "at 1 card fail 5\n"
                              "at 9 onu online 1/1 5c:00:00:00:00:01\n");
    testing_support::Process olt({testing_support::bin_path("virtual_olt"), "--model", sandbox_.path("/model"), "--events",
                                  sandbox_.path("/events")});
    // Status 2 tells a script the model refuses from an input file that cannot be read, which ends
    // with 1.
    ASSERT_EQ(olt.wait_exit(std::chrono::seconds(10)), 2) << olt.output();
    const std::string path = sandbox_.path("/events");
    EXPECT_EQ(olt.output(), "virtual_olt: " + path + ": line 3: onu offline 1/1 5c:00:00:00:00:01: ONU 5c:00:00:00:00:01 is already offline\n"
                            "virtual_olt: " + path + ": line 4: onu dying 1/1 5c:00:00:00:00:99: no ONU 5c:00:00:00:00:99 on PON 1/1\n"
                            "virtual_olt: " + path + ": line 5: card fail 5: slot 5 holds no card\n");
    EXPECT_FALSE(sandbox_.exists("/tmp/cmd_daemon"));
}

}  // namespace
