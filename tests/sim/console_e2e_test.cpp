// The mgmt_console program end to end: a test client stands in for the agent, sends reports
// and reads the control frames that commands on the console's standard input or script produce.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/unique_fd.h"
#include "tests/sim/console_frames.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace console_test;
using namespace std::chrono_literals;
using testing_support::Process;

const Bytes kPonReport = frame(52, {at(0, "a0 09"), at(2, kMac), at(8, "08 08"), at(50, "d8 4d")});
const Bytes kOnuInfo = frame(82, {at(0, "a0 02"), at(2, kMac), at(8, "70 b3 d5 01 02 03"), at(15, "01 02 05"),
                                  text_at(42, "ab12"), at(46, "01"), text_at(47, "room 101"), at(80, "85 14")});
// The same report from a second device, 02:00:00:00:00:02.
const Bytes kOtherPonReport =
    frame(52, {at(0, "a0 09"), at(2, "02 00 00 00 00 02"), at(8, "01 01"), at(50, "ad b9")});

// An agent stand-in: one TCP connection to the console.
class Client {
public:
    explicit Client(const std::string& address) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1126);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
            appliance::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) fd_ = std::move(fd);
            else usleep(20000);
        }
    }
    bool connected() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void send(const Bytes& b) const { ASSERT_EQ(::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    // Exactly n bytes within the time-out; fewer when the stream ends or nothing more comes.
    Bytes read(size_t n, std::chrono::milliseconds timeout = 3000ms) const {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buf[4096];
            ssize_t got = recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                last_errno_ = got < 0 ? errno : 0;
                eof_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    bool ended() const { return eof_; }
    int last_errno() const { return last_errno_; }

private:
    appliance::unique_fd fd_;
    mutable bool eof_ = false;
    mutable int last_errno_ = 0;
};

// The console maps no path, but like every simulator it runs only under a sandbox root (which
// the box sets while it lives).
Process start_console(const testing_support::Sandbox& box, std::vector<std::string> args) {
    std::vector<std::string> argv = {testing_support::bin_path("mgmt_console")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, {"APPLIANCE_ROOT=" + box.root()});
}

TEST(ConsoleProgram, DecodesReportsSendsCommandsAndSeesThemReturned) {
    const std::string address = testing_support::free_loopback_address("127.0.4");
    testing_support::Sandbox box;
    Process console = start_console(box, {"--listen", address, "--plain", "--return-ms", "300"});
    ASSERT_TRUE(console.wait_for("listen address=" + address + " port=1126", 5s)) << console.output();
    Client agent(address);
    ASSERT_TRUE(agent.connected());
    ASSERT_TRUE(console.wait_for("#1 accept peer=127.0.0.1:", 3s)) << console.output();

    agent.send(kPonReport);
    ASSERT_TRUE(console.wait_for("#1 rx A009 olt_pon_report mac=00:1a:2b:3c:4d:5e len=52 crc=ok slot=8 pon=8", 3s))
        << console.output();

    // A command goes out as the documented frame; returned unchanged, the console says so.
    console.write_stdin("card 8 disable\n");
    Bytes disable = agent.read(16);
    EXPECT_EQ(disable, frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 02"), at(14, "ff 64")}));
    agent.send(disable);
    EXPECT_TRUE(console.wait_for("#1 rx 5502 card_command mac=00:1a:2b:3c:4d:5e len=16 crc=ok cmd=1 returned=unchanged", 3s))
        << console.output();

    // Returned with a byte changed: the console shows where.
    console.write_stdin("set name OLT-7\n");
    Bytes name = agent.read(75);
    ASSERT_EQ(name.size(), 75u);
    EXPECT_EQ(name, frame(75, {at(0, "55 01"), at(2, kMac), at(8, "04"), text_at(9, "OLT-7"), at(73, "6d d6")}));
    name[9] = 'X';
    agent.send(name);
    EXPECT_TRUE(console.wait_for("cmd=2 returned=changed differs_at=9", 3s)) << console.output();

    // Not returned at all (the agent drops a bad CRC): said after the return time.
    console.write_stdin("badcrc card 1 enable\n");
    EXPECT_EQ(agent.read(16), frame(16, {at(0, "55 02"), at(2, kMac), at(8, "01 01"), at(14, "44 02")}));
    EXPECT_TRUE(console.wait_for("#1 noreturn cmd=3 after_ms=300", 3s)) << console.output();

    // Bytes that start no frame are skipped, and the next report is found.
    agent.send(hex("01 02 03"));
    agent.send(kOnuInfo);
    EXPECT_TRUE(console.wait_for("#1 resync skipped=3 bytes=01 02 03", 3s)) << console.output();
    EXPECT_TRUE(console.wait_for("#1 rx A002 olt_onu_info mac=00:1a:2b:3c:4d:5e len=82 crc=ok slot=1 pon=2", 3s))
        << console.output();

    // A command line that is not one is refused, and the console carries on.
    console.write_stdin("card x enable\n");
    EXPECT_TRUE(console.wait_for("error stdin: card:", 3s)) << console.output();

    console.write_stdin("reset\n");
    // Before the connection goes, the round trips of the frames that came back.
    EXPECT_TRUE(console.wait_for("#1 rtt count=2 p50_ms=", 3s)) << console.output();
    EXPECT_TRUE(console.wait_for("#1 closed by=console-reset", 3s)) << console.output();
    agent.read(1);
    EXPECT_TRUE(agent.ended());
    EXPECT_EQ(agent.last_errno(), ECONNRESET);

    console.write_stdin("quit\n");
    EXPECT_EQ(console.wait_exit(5s), 0);
}

TEST(ConsoleProgram, KeepsAgentsApartAndClosesOnDemand) {
    const std::string address = testing_support::free_loopback_address("127.0.4");
    testing_support::Sandbox box;
    Process console = start_console(box, {"--listen", address, "--plain"});
    ASSERT_TRUE(console.wait_for("listen address=" + address, 5s)) << console.output();
    Client first(address);
    ASSERT_TRUE(console.wait_for("#1 accept", 3s));
    Client second(address);
    ASSERT_TRUE(console.wait_for("#2 accept", 3s));
    first.send(kPonReport);
    second.send(kOtherPonReport);
    ASSERT_TRUE(console.wait_for("#2 rx A009 olt_pon_report mac=02:00:00:00:00:02", 3s)) << console.output();
    ASSERT_TRUE(console.wait_for("#1 rx A009 olt_pon_report mac=00:1a:2b:3c:4d:5e", 3s)) << console.output();

    // Each agent's frame carries its own device MAC.
    console.write_stdin("@1 card 1 enable\n@all olt reboot\n");
    EXPECT_EQ(first.read(16), frame(16, {at(0, "55 02"), at(2, kMac), at(8, "01 01"), at(14, "bb fd")}));
    EXPECT_EQ(first.read(75), frame(75, {at(0, "55 01"), at(2, kMac), at(8, "01"), at(73, "e6 4a")}));
    EXPECT_EQ(second.read(75), frame(75, {at(0, "55 01"), at(2, "02 00 00 00 00 02"), at(8, "01"), at(73, "b5 1c")}));
    EXPECT_TRUE(second.read(1, 300ms).empty());

    // Without @N a command goes to the newest connection.
    console.write_stdin("close\n");
    EXPECT_TRUE(console.wait_for("#2 closed by=console", 3s)) << console.output();
    second.read(1);
    EXPECT_TRUE(second.ended());
    EXPECT_EQ(second.last_errno(), 0);
    EXPECT_FALSE(first.ended());
}

TEST(ConsoleProgram, ScriptWaitsForTheAgentAndViewShowsIt) {
    const std::string address = testing_support::free_loopback_address("127.0.4");
    testing_support::Sandbox box;
    box.write("/script", "# wait until the agent has reported\nwait 5\ncard 2 reboot\nsleep 300\nquit\n");
    Process console = start_console(box, {"--listen", address, "--view", "--script", box.path("/script")});
    ASSERT_TRUE(console.wait_for("listen address=" + address, 5s)) << console.output();
    Client agent(address);
    ASSERT_TRUE(agent.connected());
    usleep(200000);  // the script must wait for the report, not only for the connection
    agent.send(kOnuInfo);
    EXPECT_EQ(agent.read(16), frame(16, {at(0, "55 02"), at(2, kMac), at(8, "02 03"), at(14, "c2 0e")}));
    EXPECT_EQ(console.wait_exit(5s), 0) << console.output();
    // Without --plain the frame lines stay out; the view printed at exit shows the agent.
    std::string out = console.output();
    EXPECT_EQ(out.find("rx A002"), std::string::npos) << out;
    EXPECT_NE(out.find("Agent 00:1a:2b:3c:4d:5e   connection #1"), std::string::npos) << out;
    EXPECT_NE(out.find("  1     -       -       -     2: 1 (1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    1/2      5    70:b3:d5:01:02:03  \"ab12\" 1       "), std::string::npos) << out;
    EXPECT_NE(out.find("s ago   \"room 101\"\n"), std::string::npos) << out;
}

// Junk that comes in several reads is one resync line; a peer that sends 64 KiB without a good
// frame, as junk or as reports whose CRC fails, is cut off and the console serves the others.
TEST(ConsoleProgram, JunkIsOneLinePerRunAndEndsAConnectionAt64KiB) {
    const std::string address = testing_support::free_loopback_address("127.0.4");
    testing_support::Sandbox box;
    Process console = start_console(box, {"--listen", address, "--plain"});
    ASSERT_TRUE(console.wait_for("listen address=" + address, 5s)) << console.output();
    Client agent(address);
    ASSERT_TRUE(console.wait_for("#1 accept", 3s)) << console.output();
    for (int part = 0; part < 3; ++part) {
        agent.send(hex("01 02 03 04"));
        usleep(50000);  // apart, so that the console reads them one by one
    }
    agent.send(kPonReport);
    ASSERT_TRUE(console.wait_for("#1 rx A009", 3s)) << console.output();
    EXPECT_EQ(console.count("#1 resync"), 1u) << console.output();
    EXPECT_NE(console.output().find("#1 resync skipped=12 bytes=01 02 03 04 01 02 03 04"), std::string::npos)
        << console.output();

    Bytes bad_report = kPonReport;
    bad_report[50] ^= 0xFF;
    const struct {
        const char* what;
        Bytes stream;
    } kJunk[] = {
        {"heads", [] { Bytes b{0x00}; for (int i = 0; i < 40000; ++i) b.insert(b.end(), {0xA0, 0x03}); return b; }()},
        {"bad_crc_reports", [&] { Bytes b; for (int i = 0; i < 1300; ++i) b.insert(b.end(), bad_report.begin(), bad_report.end()); return b; }()},
    };
    unsigned id = 1;
    for (const auto& junk : kJunk) {
        SCOPED_TRACE(junk.what);
        Client peer(address);
        ++id;
        const std::string tag = std::string("#").append(std::to_string(id));
        ASSERT_TRUE(console.wait_for(tag + " accept", 3s)) << console.output();
        peer.send(junk.stream);
        EXPECT_TRUE(console.wait_for(tag + " error: ", 5s)) << console.output();
        EXPECT_TRUE(console.wait_for(tag + " closed by=console-junk", 5s)) << console.output();
        peer.read(1);
        EXPECT_TRUE(peer.ended());
    }
    // The agent that sends good frames is still served.
    agent.send(kOtherPonReport);
    EXPECT_TRUE(console.wait_for("#1 rx A009 olt_pon_report mac=02:00:00:00:00:02", 3s)) << console.output();
    EXPECT_EQ(console.count("#1 resync"), 1u) << console.output();
}

TEST(ConsoleProgram, NoReadLeavesTheAgentsBytesUnread) {
    const std::string address = testing_support::free_loopback_address("127.0.4");
    testing_support::Sandbox box;
    Process console = start_console(box, {"--listen", address, "--no-read", "--rcvbuf", "4096", "--run-for", "3"});
    ASSERT_TRUE(console.wait_for("listen address=" + address, 5s)) << console.output();
    Client agent(address);
    ASSERT_TRUE(console.wait_for("#1 accept peer=127.0.0.1:", 3s)) << console.output();
    // The console never reads, so the connection soon takes no more.
    Bytes chunk(4096, 0xA0);
    size_t sent = 0;
    for (int i = 0; i < 4096; ++i) {
        ssize_t n = ::send(agent.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, 8u << 20);
    EXPECT_EQ(console.output().find("resync"), std::string::npos);
    EXPECT_EQ(console.wait_exit(10s), 0);
}

}  // namespace
