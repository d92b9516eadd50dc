/*
 * Checks the frame layer against fixed numbers: the CRC and its byte order, the length that
 * belongs to each uplink type, the bytes sent on a connection, and the text of the hex dump.
 * Sending works on a shared buffer: the caller fills in the payload from byte 8, and frame_send
 * adds the type and MAC in front and the CRC at the end. That buffer and the debug flag are
 * global, so the fixtures reset them around each test. One test runs two writer threads on a
 * single connection to show that their frames stay whole.
 */
#include "agent/frame.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/agent_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected in bytes 2 to 7 of a sent frame, right after the two type bytes.
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

TEST(Crc16, CheckValues) {
    // With no input the result is the starting value, and the null pointer is not read.
    EXPECT_EQ(cs_crc16(nullptr, 0), 0xFFFF);
    const char* digits = "123456789";
    // The well-known check value of CRC-16/MODBUS for these nine digits.
    EXPECT_EQ(cs_crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x4B37);
}

TEST(Crc16, StoredLowByteFirstAndSwappedBytesFail) {
    uint8_t frame[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
    // The CRC covers all but the last two bytes, here the nine digits, and 0x4B37 is stored as 37
    // 4B.
    frame_seal(frame, sizeof frame);
    EXPECT_EQ(frame[9], 0x37);
    EXPECT_EQ(frame[10], 0x4B);
    EXPECT_TRUE(frame_crc_ok(frame, sizeof frame));
    std::swap(frame[9], frame[10]);
    EXPECT_FALSE(frame_crc_ok(frame, sizeof frame));
}

TEST(UplinkTypes, FixedLengths) {
    const struct {
        uint16_t type;
        size_t length;
    } cases[] = {{0xA001, 99}, {0xA002, 82}, {0xA003, 442}, {0xA004, 60},
                 {0xA005, 60}, {0xA006, 103}, {0xA009, 52}, {0xA007, 0}, {0x0000, 0}};
    // A type without a fixed length, such as 0xA007 or 0, gives 0.
    for (const auto& c : cases) EXPECT_EQ(uplink_length(c.type), c.length) << std::hex << c.type;
}

// The server end of a connection, reading what the agent side wrote.
class FrameSend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // The transmit buffer is global and may still hold another test's payload.
        frame_clear();
    }
    void TearDown() override {
        // A test that closes an end itself sets it to -1, so it is not closed twice.
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    Bytes received(size_t n) {
        // Has room for 16 bytes more than expected, so that surplus output makes the result longer
        // and fails the comparison.
        Bytes b(n + 16);
        ssize_t got = recv(fds_[1], b.data(), b.size(), MSG_DONTWAIT);
        b.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return b;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(FrameSend, PonReportFrameOnTheWire) {
    // Bytes 8 and 9 are the first two of the payload, after the two type bytes and six MAC bytes.
    g_tx_buf[8] = 0x01;
    g_tx_buf[9] = 0x02;
    ASSERT_EQ(frame_send(fds_[0], olt_pon_report, kMac, 52), 0);
    Bytes expected = {0xA0, 0x09, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01, 0x02};
    // Zeros fill the frame up to byte 49; the CRC takes bytes 50 and 51.
    expected.resize(50, 0x00);
    expected.push_back(0xF4);
    expected.push_back(0x8A);
    EXPECT_EQ(received(52), expected);
}

TEST_F(FrameSend, BaseInfoHeadAndCrcOfFirst440Bytes) {
    ASSERT_EQ(frame_send(fds_[0], olt_base_info, kMac, 442), 0);
    Bytes got = received(442);
    ASSERT_EQ(got.size(), 442u);
    EXPECT_EQ(got[0], 0xA0);
    EXPECT_EQ(got[1], 0x03);
    EXPECT_EQ(Bytes(got.begin() + 2, got.begin() + 8), Bytes(kMac, kMac + 6));
    // The CRC sits in the last two bytes, at 440 and 441 of the 442.
    EXPECT_EQ(got[440], 0x90);
    EXPECT_EQ(got[441], 0xD4);
}

TEST_F(FrameSend, LoopReusesTheBufferClearedOncePerRun) {
    g_tx_buf[20] = 0x77;  // left over from an earlier run
    frame_clear();
    for (uint8_t pon = 1; pon <= 2; ++pon) {
        // Only this byte changes between the two sends; head and CRC are written anew by each
        // frame_send.
        g_tx_buf[9] = pon;
        ASSERT_EQ(frame_send(fds_[0], olt_pon_report, kMac, 52), 0);
        Bytes got = received(52);
        ASSERT_EQ(got.size(), 52u);
        EXPECT_EQ(got[9], pon);
        EXPECT_EQ(got[20], 0x00);
    }
}

TEST_F(FrameSend, BrokenConnectionFails) {
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    // Lets the write to the closed peer return an error instead of raising a signal that ends the
    // program.
    sigaction(SIGPIPE, &ignore, &old);
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(frame_send(fds_[0], olt_slot_info, kMac, 99), -1);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(frame_send(fds_[0], olt_slot_info, kMac, 4096), -1);
}

// The report thread and the receive thread write on one connection. With a small send buffer and
// a slow reader, each write blocks part-way through its frame; the send lock keeps the other
// thread's frame from landing in the middle, so the stream parses as whole frames in each
// thread's order.
TEST(FrameWrite, FramesOfTwoThreadsNeverInterleaveOnAFullConnection) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the system picks a free one, which getsockname then reads back for
    // the connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int small = 4096;
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int reader = accept(listener, nullptr, nullptr);
    ASSERT_GE(reader, 0);
    close(listener);

    // Thread k's frames: `lengths[k]` bytes, the first its tag, then its sequence number, then
    // the tag again up to the end.
    constexpr int kFrames = 600;
    constexpr uint8_t tags[2] = {0xA1, 0xB2};
    // Tag and length differ per thread, so a frame's first byte tells the parser whose it is and
    // where it must end.
    constexpr size_t lengths[2] = {2047, 1801};
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int k = 0; k < 2; ++k) {
        // k is captured by value because it changes with the loop; the rest is captured by
        // reference and outlives the threads, which are joined below.
        writers.emplace_back([&, k] {
            Bytes f(lengths[k], tags[k]);
            for (int seq = 0; seq < kFrames; ++seq) {
                // Only the low byte is kept: frame 256 carries 0 again, and the check below cuts
                // its counter the same way.
                f[1] = static_cast<uint8_t>(seq);
                if (frame_write(writer, f.data(), f.size()) != 0) ++failed;
            }
        });
    }
    Bytes stream;
    // 600 * (2047 + 1801) = 2308800 bytes.
    const size_t total = kFrames * (lengths[0] + lengths[1]);
    uint8_t buf[256];  // small reads keep the writer's buffer full
    // Reading has to come before the joins: with a full connection the writers block until someone
    // takes bytes out.
    while (stream.size() < total) {
        const ssize_t n = recv(reader, buf, sizeof buf, 0);
        if (n <= 0) break;
        stream.insert(stream.end(), buf, buf + n);
    }
    for (auto& t : writers) t.join();
    close(writer);
    close(reader);
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(stream.size(), total);

    int next[2] = {0, 0};
    // Steps from frame to frame. One wrong step would land inside a frame, where the tag, sequence
    // or fill checks fail.
    for (size_t at = 0; at < stream.size();) {
        const int k = stream[at] == tags[0] ? 0 : stream[at] == tags[1] ? 1 : -1;
        ASSERT_NE(k, -1) << "no frame starts at byte " << at;
        // Checked first, so that the loop below does not read past the end of the stream.
        ASSERT_LE(at + lengths[k], stream.size());
        ASSERT_EQ(stream[at + 1], static_cast<uint8_t>(next[k])) << "thread " << k << " at byte " << at;
        for (size_t i = 2; i < lengths[k]; ++i)
            ASSERT_EQ(stream[at + i], tags[k]) << "frame of thread " << k << " cut at byte " << at + i;
        ++next[k];
        at += lengths[k];
    }
    EXPECT_EQ(next[0], kFrames);
    EXPECT_EQ(next[1], kFrames);
}

// hex_dump prints through stdio; the dump is compared as the whole text it prints.
struct DumpCase {
    int length;
    const char* text;
};

class HexDump : public ::testing::TestWithParam<DumpCase> {
protected:
    // hex_dump prints only while this flag is set.
    void SetUp() override { debug_run = 1; }
    void TearDown() override { debug_run = 0; }
};

TEST_P(HexDump, Layout) {
    uint8_t data[32];
    // Each value differs, so the dump shows order as well as layout: A0 to AF fill the first row
    // and B0 starts the second.
    for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hex_dump("recv", data, GetParam().length), 0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().text);
}

// The lengths sit around the row end. At 16 the row closes without a bar; at 17 a bar and a line
// break come before B0, so the separator appears only when more bytes follow. The generated names,
// such as bytes17, keep to the letters and digits that googletest accepts.
INSTANTIATE_TEST_SUITE_P(
    Lengths, HexDump,
    ::testing::Values(
        DumpCase{8, "recv(msglen=8):\nA0 A1 A2 A3 A4 A5 A6 A7 \n"},
        DumpCase{16, "recv(msglen=16):\nA0 A1 A2 A3 A4 A5 A6 A7  | A8 A9 AA AB AC AD AE AF \n"},
        DumpCase{17, "recv(msglen=17):\nA0 A1 A2 A3 A4 A5 A6 A7  | A8 A9 AA AB AC AD AE AF  | \nB0 \n"},
        DumpCase{20, "recv(msglen=20):\nA0 A1 A2 A3 A4 A5 A6 A7  | A8 A9 AA AB AC AD AE AF  | \n"
                     "B0 B1 B2 B3 \n"}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return "bytes" + std::to_string(info.param.length); });

TEST(HexDumpQuiet, NothingWithoutDebugAndNullBufferFails) {
    debug_run = 0;
    uint8_t data[4] = {1, 2, 3, 4};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hex_dump("recv", data, 4), 0);
    // A null buffer fails even when nothing is printed.
    EXPECT_EQ(hex_dump("recv", nullptr, 4), -1);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    debug_run = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hex_dump("recv", nullptr, 4), -1);
    std::fflush(stdout);
    // With debug on, the heading is printed before the null buffer is noticed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "recv(msglen=4):\nrecv offset 0 is NULL\n");
    debug_run = 0;
}

}  // namespace
