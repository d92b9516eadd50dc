#include "agent/control.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/agent_state.h"
#include "agent/cache.h"
#include "agent/identity.h"
#include "agent/link.h"
#include "agent/threads.h"
#include "tests/agent/fake_daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::string_literals;
using agent_test::bytes;

// Device MAC 00:1A:2B:3C:4D:5E, ONU MAC A0:B1:C2:D3:E4:F5, header byte 0x5A throughout.
#define DEV "\x00\x1A\x2B\x3C\x4D\x5E"s
// The s suffix makes a std::string of the literal's full length. DEV begins with a zero byte, at
// which a plain C string would end.
#define ONU "\xA0\xB1\xC2\xD3\xE4\xF5"s

// A control frame: its leading bytes, zero up to n-2, then the CRC bytes as stored (low first).
struct Frame {
    // Must not be longer than n-2, or build() cuts it.
    std::string head;
    // Size of the whole frame with its two CRC bytes; below 2 the unsigned n-2 would wrap.
    size_t n;
    // Taken as written and not calculated, so that a case can hold a wrong or swapped CRC.
    std::string crc;
    // For "card 1 enable" the head is 2+6+2 = 10 bytes and n is 16: the resize adds four zeros to
    // reach 14, then B4 F2 completes the 16.
    bytes build() const {
        bytes f(head.begin(), head.end());
        f.resize(n - 2, 0);
        f.insert(f.end(), crc.begin(), crc.end());
        return f;
    }
};

// A request datagram to the daemon: slot, type, len, and its non-zero payload pieces.
struct Segment {
    // Counted from the start of the payload, which is byte 7 of the datagram.
    size_t offset;
    std::string data;
};
struct Request {
    // Zero-based: card 1 is slot 0 and card 8 is slot 7.
    uint8_t slot;
    uint16_t type;
    // The length written in the header. It counts zero bytes too, so it is larger than the pieces
    // listed in the payload.
    uint16_t len;
    std::vector<Segment> payload;
};

// One frame with its three expected effects: the bytes returned, the text reported and the request
// sent.
struct Case {
    const char* what;
    Frame frame;
    // True when the server end gets the same frame back unchanged. An invalid id or unknown opcode
    // is still returned; a CRC mismatch is not.
    bool returned;
    const char* message;           // reported text, "" for none
    std::optional<Request> request;  // nothing sent when empty
};

// Cached identity: a name longer than the 32 bytes that a system-property request carries.
const char kCachedName[] = "Lab OLT in the east wing, rack 7 row B";

// The daemon numbers things differently from the frame. Card opcodes 1, 2, 3 go out as 2, 3, 1 at
// payload offset 35; ONU opcodes 1, 2, 5 go out as 1, 4, 0 at offset 42. "ONU factory 2/4"
// therefore becomes slot 1, PON byte 3, action 4. Literals such as "\x04" "ABCDE" are split
// because a hex escape takes in every hex digit that follows, and pieces that hold a zero byte
// need the s suffix.
const Case kCases[] = {
    {"set OLT name",
     {"\x5A\x01"s + DEV + "\x04" "NEWNAME", 43, "\x76\x24"}, true, "set OLT name\n",
     Request{0, 83, 162, {{2, "NEWNAME"}, {34, "Lab chassis"}, {98, "Rack 7"}}}},
    {"set OLT description",
     {"\x5A\x01"s + DEV + "\x05" "New description", 75, "\xA4\x10"}, true, "set OLT description\n",
     Request{0, 83, 162, {{2, "Lab OLT in the east wing, rack 7"}, {34, "New description"}, {98, "Rack 7"}}}},
    {"set OLT location",
     {"\x5A\x01"s + DEV + "\x06" "Bay 3", 75, "\x70\xAD"}, true, "set OLT location\n",
     Request{0, 83, 162, {{2, "Lab OLT in the east wing, rack 7"}, {34, "Lab chassis"}, {98, "Bay 3"}}}},
    {"set OLT name, 16-byte frame: CRC bytes in the name, zero beyond",
     {"\x5A\x01"s + DEV + "\x04" "ABCDE", 16, "\xA7\xF4"}, true, "set OLT name\n",
     Request{0, 83, 162, {{2, "ABCDE\xA7\xF4"}, {34, "Lab chassis"}, {98, "Rack 7"}}}},
    {"card 1 enable", {"\x5A\x02"s + DEV + "\x01\x01", 16, "\xB4\xF2"}, true, "set OLT card enable,id=1\n",
     Request{0, 28, 37, {{35, "\x02"}}}},
    {"card 8 disable", {"\x5A\x02"s + DEV + "\x08\x02", 16, "\xF0\x6B"}, true, "set OLT card disable,id=8\n",
     Request{7, 28, 37, {{35, "\x03"}}}},
    {"card 1 reboot", {"\x5A\x02"s + DEV + "\x01\x03", 16, "\xCD\x32"}, true, "reoot OLT card,id=1\n",
     Request{0, 28, 37, {{35, "\x01"}}}},
    {"card 8 reboot", {"\x5A\x02"s + DEV + "\x08\x03", 16, "\xCD\xAB"}, true, "reoot OLT card,id=8\n",
     Request{7, 28, 37, {{35, "\x01"}}}},
    {"ONU reboot 1/1", {"\x5A\x03"s + DEV + "\x01\x01" + ONU + "\x01", 19, "\xF8\xCF"}, true,
     "reboot ONU 1/1 a0:b1:c2:d3:e4:f5\n", Request{0, 82, 44, {{2, "\x00"s + ONU}, {42, "\x01"}}}},
    {"ONU factory 2/4", {"\x5A\x03"s + DEV + "\x02\x04" + ONU + "\x02", 19, "\x6C\x01"}, true,
     "factory ONU 2/4 a0:b1:c2:d3:e4:f5\n", Request{1, 82, 44, {{2, "\x03"s + ONU}, {42, "\x04"}}}},
    {"ONU rename 8/4", {"\x5A\x03"s + DEV + "\x08\x04" + ONU + "\x05" "onu-east-12", 52, "\x62\xA4"}, true,
     "rename ONU 8/4 a0:b1:c2:d3:e4:f5 onu-east-12\n",
     Request{7, 82, 44, {{2, "\x03"s + ONU}, {9, "onu-east-12"}, {42, "\x00"s}}}},
    {"card id 0", {"\x5A\x02"s + DEV + "\x00\x01"s, 16, "\xB5\x23"}, true,
     "set OLT,opcode=1,but cardId invalid: 0\n", std::nullopt},
    {"card id 9 with an unknown opcode", {"\x5A\x02"s + DEV + "\x09\x07", 16, "\x3D\xBA"}, true,
     "set OLT,opcode=7,but cardId invalid: 9\n", std::nullopt},
    {"PON id 0", {"\x5A\x03"s + DEV + "\x01\x00"s + ONU + "\x01", 19, "\x39\x03"}, true,
     "set ONU,opcode=1,but cardId or ponId invalid: 1/0\n", std::nullopt},
    {"PON id 5", {"\x5A\x03"s + DEV + "\x01\x05" + ONU + "\x01", 19, "\xF9\x3C"}, true,
     "set ONU,opcode=1,but cardId or ponId invalid: 1/5\n", std::nullopt},
    {"ONU on card 9", {"\x5A\x03"s + DEV + "\x09\x01" + ONU + "\x02", 19, "\xDF\x0E"}, true,
     "set ONU,opcode=2,but cardId or ponId invalid: 9/1\n", std::nullopt},
    {"unknown ctrl code", {"\x5A\x04"s + DEV + "\x01", 16, "\x80\xF4"}, true, "unknown ctrl code 5A04\n",
     std::nullopt},
    {"OLT opcode 1", {"\x5A\x01"s + DEV + "\x01", 16, "\x8C\xF1"}, true, "reboot OLT\n", std::nullopt},
    {"OLT opcode 2", {"\x5A\x01"s + DEV + "\x02", 16, "\x8C\xC2"}, true, "factory OLT\n", std::nullopt},
    {"OLT opcode 3", {"\x5A\x01"s + DEV + "\x03", 16, "\x8D\x13"}, true, "save OLT configuration\n",
     std::nullopt},
    {"OLT opcode 7", {"\x5A\x01"s + DEV + "\x07", 16, "\x8C\x97"}, true, "set OLT opcode unknown 7\n",
     std::nullopt},
    {"card opcode 4", {"\x5A\x02"s + DEV + "\x03\x04", 16, "\x79\x10"}, true,
     "factory OLT card and reboot it,id=3\n", std::nullopt},
    {"card opcode 5", {"\x5A\x02"s + DEV + "\x03\x05", 16, "\x44\xD0"}, true, "remove OLT card,id=3\n",
     std::nullopt},
    {"card opcode 6", {"\x5A\x02"s + DEV + "\x03\x06", 16, "\x00\xD0"s}, true,
     "set OLT card opcode unknown 6\n", std::nullopt},
    {"ONU opcode 3", {"\x5A\x03"s + DEV + "\x01\x01" + ONU + "\x03", 19, "\x79\x0E"}, true,
     "remove ONU 1/1 a0:b1:c2:d3:e4:f5\n", std::nullopt},
    {"ONU opcode 4", {"\x5A\x03"s + DEV + "\x01\x01" + ONU + "\x04", 19, "\x38\xCC"}, true,
     "reject ONU 1/1 a0:b1:c2:d3:e4:f5\n", std::nullopt},
    {"ONU opcode 6", {"\x5A\x03"s + DEV + "\x01\x01" + ONU + "\x06", 19, "\xB9\x0D"}, true,
     "set ONU opcode unknown 6\n", std::nullopt},
    {"another device's MAC", {"\x5A\x01\x00\x1A\x2B\x3C\x4D\x5F\x01"s, 16, "\x9C\x31"}, true,
     "unknown ctrl header or mac not match,header=5A,mac=00:1a:2b:3c:4d:5f\n", std::nullopt},
    {"bad CRC", {"\x5A\x02"s + DEV + "\x01\x01", 16, "\xB4\xF3"}, false, "", std::nullopt},
    {"swapped CRC bytes", {"\x5A\x02"s + DEV + "\x01\x01", 16, "\xF2\xB4"}, false, "", std::nullopt},
};

// Builds the exact datagram: slot, type and len with the low byte first, then the payload pieces.
// Type 83 becomes 53 00 and length 162 becomes A2 00. Bytes 3 and 4 stay zero.
bytes expected_datagram(const Request& r) {
    // The size is that of the whole struct, whatever len says, and each byte that no piece sets is
    // expected to be zero.
    bytes d(sizeof(cmdlinerw_t), 0);
    d[0] = r.slot;
    d[1] = static_cast<uint8_t>(r.type);
    d[2] = static_cast<uint8_t>(r.type >> 8);
    d[5] = static_cast<uint8_t>(r.len);
    d[6] = static_cast<uint8_t>(r.len >> 8);
    // The 7 skips the header, so offset 35 lands on byte 42. The copy checks no bounds: a piece
    // must end within the struct.
    for (const Segment& s : r.payload) std::copy(s.data.begin(), s.data.end(), d.begin() + 7 + s.offset);
    return d;
}

// The reported lines, without the receive line and the dump that -f adds before them and the
// channel's own lines.
std::string reports_only(const std::string& out) {
    // Matches whole lines only: one that starts with "recv", or one made up entirely of hex pairs
    // with optional column bars. Static, so the pattern is compiled once.
    static const std::regex dump_line("^(recv.*|([0-9A-F]{2} ( \\| )?)+)$");
    std::string kept, line;
    for (char c : out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // The dot in the pattern does not match a carriage return, so the test runs on a copy
        // without it. The line itself is kept with its carriage return, which the failed-return
        // test expects to see.
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') bare.pop_back();
        if (!std::regex_match(bare, dump_line) && bare.rfind("send_message: ", 0) != 0) kept += line + '\n';
        line.clear();
    }
    // Text after the last newline is added unfiltered, so an unfinished line still shows up in the
    // comparison.
    return kept + line;
}

// One sandbox, one daemon and one cached identity for the whole program: the channel's socket
// lives as long as the process.
class Control : public ::testing::Test {
protected:
    // ReceiveThread inherits this, so googletest runs it again for that suite, with a new sandbox
    // and daemon.
    static void SetUpTestSuite() {
        // Comes first because the daemon's constructor binds its sockets inside the current
        // sandbox.
        box_ = new testing_support::Sandbox;
        // Runs on the daemon's own thread, which is why silent_ is atomic. An empty list means
        // that no reply is sent.
        daemon_ = new agent_test::fake_daemon([](const bytes& req) {
            return silent_ ? std::vector<agent_test::send_item>{} : agent_test::fake_daemon::echo_header(req);
        });
        identity_update(cached_identity());
        // With the signal ignored, a write to a closed peer fails with "Broken pipe" instead of
        // ending the test program.
        signal(SIGPIPE, SIG_IGN);
    }
    static void TearDownTestSuite() {
        // Forgets the channel's socket, so that the next suite's first request makes one in its
        // own sandbox.
        agent_test::reset_channel();
        delete daemon_;
        delete box_;
        signal(SIGPIPE, SIG_DFL);
    }
    // fds_[0] is the agent's end and fds_[1] the server's.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
        // Some tests leave debug output on and rely on this line to switch it off.
        debug_run = 0;
    }
    // Bytes waiting at the server end, waiting up to `ms` for the first of them.
    bytes returned(int ms = 0) {
        // With ms 0 this only looks. That is enough after a direct call to control_handle_frame,
        // which has written its return by the time it comes back.
        pollfd p{fds_[1], POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        bytes b(4096);
        ssize_t n = recv(fds_[1], b.data(), b.size(), MSG_DONTWAIT);
        // A closed peer (0) and an error (-1) both give an empty result.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

    static sys_info_t cached_identity(const char* name = kCachedName, const char* description = "Lab chassis",
                                      const char* location = "Rack 7") {
        sys_info_t info{};
        std::memcpy(info.mac, "\x00\x1A\x2B\x3C\x4D\x5E", 6);
        std::strcpy(info.name, name);
        std::strcpy(info.description, description);
        std::strcpy(info.location, location);
        return info;
    }
    // Runs one frame with its lines captured; returns the request it sent (a request that got no
    // answer may reach the daemon's records after the frame's handling), or nothing.
    std::optional<bytes> request_of(const bytes& frame) {
        const size_t before = daemon_->request_count();
        ::testing::internal::CaptureStdout();
        control_handle_frame(fds_[0], frame.data(), frame.size());
        std::fflush(stdout);
        ::testing::internal::GetCapturedStdout();
        returned();
        if (!daemon_->wait_requests(before + 1)) return std::nullopt;
        const bytes request = daemon_->requests()[before];
        EXPECT_NE(agent_test::tag_of(request), 0);
        return agent_test::untagged(request);
    }

    static inline testing_support::Sandbox* box_ = nullptr;
    static inline agent_test::fake_daemon* daemon_ = nullptr;
    static inline std::atomic<bool> silent_{false};  // the daemon reads requests and answers none
    int fds_[2] = {-1, -1};
};

TEST_F(Control, EachFrameIsReturnedReportedAndRequestedAsItsTableSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const bytes frame = c.frame.build();
        ASSERT_EQ(frame.size(), c.frame.n);
        identity_update(cached_identity());  // each case from a freshly polled identity
        const size_t before = daemon_->request_count();
        debug_run = 1;
        ::testing::internal::CaptureStdout();
        control_handle_frame(fds_[0], frame.data(), frame.size());
        std::fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        debug_run = 0;

        EXPECT_EQ(returned(), c.returned ? frame : bytes{});
        EXPECT_EQ(reports_only(out), c.message) << out;
        const auto requests = daemon_->requests();
        if (c.request) {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(agent_test::untagged(requests.back()), expected_datagram(*c.request));
            EXPECT_NE(agent_test::tag_of(requests.back()), 0);
        } else {
            EXPECT_EQ(requests.size(), before);
        }
    }
}

// A set names one text and repeats the two others: from the last set the daemon answered until
// a poll requested after that set is stored, so a second set before the next poll keeps the first.
TEST_F(Control, ASetRepeatsTheLastAnsweredSetUntilAPollRequestedAfterItIsStored) {
    const bytes set_name = Frame{"\x5A\x01"s + DEV + "\x04" "NEWNAME", 43, "\x76\x24"}.build();
    const bytes set_description = Frame{"\x5A\x01"s + DEV + "\x05" "New description", 75, "\xA4\x10"}.build();
    const bytes set_location = Frame{"\x5A\x01"s + DEV + "\x06" "Bay 3", 75, "\x70\xAD"}.build();
    const auto property = [](const char* name, const char* description, const char* location) {
        return expected_datagram(Request{0, 83, 162, {{2, name}, {34, description}, {98, location}}});
    };
    identity_update(cached_identity());
    const uint64_t before_sets = identity_request_mark();

    EXPECT_EQ(request_of(set_name), property("NEWNAME", "Lab chassis", "Rack 7"));
    const uint64_t before_last_set = identity_request_mark();
    EXPECT_EQ(request_of(set_description), property("NEWNAME", "New description", "Rack 7"));
    // A reply to a request sent before the sets still holds the old texts: it changes nothing;
    // nor does one requested just before the last of them, which may hold the first set's texts
    // but not the last one's.
    identity_update(cached_identity(), before_sets);
    identity_update(cached_identity("NEWNAME"), before_last_set);
    EXPECT_EQ(request_of(set_location), property("NEWNAME", "New description", "Bay 3"));
    // A reply requested after them is the device's word from then on.
    identity_update(cached_identity("polled name", "polled description", "polled location"),
                    identity_request_mark());
    EXPECT_EQ(request_of(set_location), property("polled name", "polled description", "Bay 3"));

    // A set the daemon never answered is not repeated: the next set starts from the last answered one.
    {
        testing_support::FakeClock clock;
        agent_test::scripted_wait waits;
        waits.script("TTTTT");
        silent_ = true;
        EXPECT_EQ(request_of(set_name), property("NEWNAME", "polled description", "Bay 3"));
        silent_ = false;
    }
    EXPECT_EQ(request_of(set_description), property("polled name", "New description", "Bay 3"));
    identity_update(cached_identity());
}

TEST_F(Control, ReceiveLineShowsBothCrcsLowByteFirst) {
    // The card 1 enable frame with its CRC bytes swapped. The calculated CRC is 0xf2b4, which
    // would be stored as B4 F2; the bytes F2 B4 read low first give 0xb4f2.
    const bytes frame = Frame{"\x5A\x02"s + DEV + "\x01\x01", 16, "\xF2\xB4"}.build();
    debug_run = 1;
    ::testing::internal::CaptureStdout();
    control_handle_frame(fds_[0], frame.data(), frame.size());
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Compares only the start of the output; the dump lines after the heading are left out.
    EXPECT_EQ(out.rfind("recv : count=16,crcdat=0xf2b4,readcrcdat=0xb4f2\r\nrecv(msglen=16):\n", 0), 0u) << out;
}

TEST_F(Control, AFailedReturnIsReportedAndTheCommandStillRuns) {
    const bytes frame = Frame{"\x5A\x02"s + DEV + "\x08\x03", 16, "\xCD\xAB"}.build();
    // With the server end gone, the handler's write on fds_[0] fails with a broken pipe.
    close(fds_[1]);
    fds_[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // TearDown closes it
    const size_t before = daemon_->request_count();
    debug_run = 1;
    ::testing::internal::CaptureStdout();
    control_handle_frame(fds_[0], frame.data(), frame.size());
    std::fflush(stdout);
    const std::string out = reports_only(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, "return msg to server fail, -1, Broken pipe\r\nreoot OLT card,id=8\n");
    // The failed return does not hold back the command: the reboot request still reaches the
    // daemon.
    EXPECT_EQ(daemon_->request_count(), before + 1);

    // In the background the same reports go to the system log, none to standard output.
    debug_run = 0;
    ::testing::internal::CaptureStdout();
    control_handle_frame(fds_[0], frame.data(), frame.size());
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(daemon_->request_count(), before + 2);
}

// The thread itself on one end of a stream pair: read sizes, and the wake-up at the link's end.
class ReceiveThread : public Control {
protected:
    void SetUp() override {
        Control::SetUp();
        ASSERT_EQ(setup_signals(), 0);
        // The link state is global and an earlier test has ended it. It is set, and any leftover
        // wake-up drained, before the thread starts, so that the thread does not stop at once.
        g_link_running = 1;
        link_wake_drain();
        thread_ = std::thread([this] { receive_thread(reinterpret_cast<void*>(static_cast<intptr_t>(fds_[0]))); });
    }
    // The thread is joined before its socket is closed, so it never reads from a closed or reused
    // descriptor.
    void TearDown() override {
        stop();
        Control::TearDown();
    }
    void stop() {
        // The end-of-link test joins the thread itself; a second join would throw.
        if (!thread_.joinable()) return;
        // Calls the handler as a plain function to end the link and wake the thread, which the
        // join below depends on. Its printed text is captured and dropped.
        fd1_quiet([] { signal_handler(SIGPIPE); });
        thread_.join();
    }
    template <typename F>
    static void fd1_quiet(F f) {
        ::testing::internal::CaptureStdout();
        f();
        std::fflush(stdout);
        ::testing::internal::GetCapturedStdout();
    }
    // Waits after each write so that the next one cannot join it in a single read and be judged as
    // one frame. A failed ASSERT here leaves only this helper, not the calling test.
    void send_and_settle(const bytes& data) {
        ASSERT_EQ(write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Until the thread has read it all, plus a moment to handle it.
        for (int i = 0; i < 200; ++i) {
            int queued = 0;
            // Counts the bytes the thread has not read yet. The loop stops after about a second
            // without failing.
            ioctl(fds_[0], FIONREAD, &queued);
            if (queued == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::thread thread_;
};

TEST_F(ReceiveThread, ReadsOf16To2047BytesAreFramesOthersAreNot) {
    // Its CRC matches as well, so only the length keeps it from being returned.
    const bytes f15 = Frame{"\x5A\x01"s + DEV + "\x01", 15, "\x43\xCD"}.build();
    const bytes f16 = Frame{"\x5A\x01"s + DEV + "\x01", 16, "\x8C\xF1"}.build();
    const bytes f2047 = Frame{"\x5A\x01"s + DEV + "\x01", 2047, "\x5E\x94"}.build();
    bytes f2048 = f2047;
    // The added zero keeps the CRC valid: after the low byte 5E the running value 945E becomes
    // 0094, and the last two bytes are now 94 00. Only the length can rule this read out.
    f2048.push_back(0x00);

    send_and_settle(f15);
    EXPECT_EQ(returned(), bytes{});
    send_and_settle(f16);
    EXPECT_EQ(returned(1000), f16);
    send_and_settle(f2048);
    EXPECT_EQ(returned(), bytes{});
    send_and_settle(f2047);
    bytes back = returned(1000);
    // A stream may hand over the returned frame in pieces, so they are collected until 2047 bytes
    // are there or a second passes with nothing new.
    while (back.size() < f2047.size()) {
        bytes more = returned(1000);
        if (more.empty()) break;
        back.insert(back.end(), more.begin(), more.end());
    }
    EXPECT_EQ(back, f2047);
}

TEST_F(ReceiveThread, TwoFramesInOneReadAreOneFrameAndFailTogether) {
    const bytes f16 = Frame{"\x5A\x01"s + DEV + "\x01", 16, "\x8C\xF1"}.build();
    bytes two = f16;
    two.insert(two.end(), f16.begin(), f16.end());
    // One write of 32 bytes, taken as a single frame whose CRC would have to cover the first 30.
    send_and_settle(two);
    EXPECT_EQ(returned(), bytes{});
    // Shows that the thread carries on after the rejected read.
    send_and_settle(f16);
    EXPECT_EQ(returned(1000), f16);
}

TEST_F(ReceiveThread, EndOfStreamIsIgnoredAndTheLinkEndWakesTheThread) {
    // Closes only the sending direction, so the thread's read sees end of stream while the link
    // still counts as running.
    shutdown(fds_[1], SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_link_running.load(), 1);
    ::testing::internal::CaptureStdout();
    signal_handler(SIGTERM);
    // Joined inside the capture, so that the thread's own exit line is part of the compared text.
    thread_.join();
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "signal SIGTERM 15,exit\nreceive thread exit\n");
    // The exit code is global, so it goes back to 0 for whatever runs next in this process.
    g_exit_code = 0;
}

}  // namespace
