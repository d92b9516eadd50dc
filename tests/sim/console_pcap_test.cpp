// The console's capture writer, read back byte by byte as a capture reader would: file and record
// headers, valid IPv4 and TCP checksums, and sequence and acknowledgement numbers that follow the
// bytes each side sent, so that an analyser's TCP reassembly puts the stream back together.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/console/pcap.h"
#include "tests/sim/console_frames.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using console_test::endpoint;
using Bytes = std::vector<uint8_t>;

// The top byte is widened to unsigned before its shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int. The bytes d4 c3 b2 a1 give 0xa1b2c3d4. Nothing here checks the
// length; the caller must.
uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const Bytes& b, size_t at) { return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2); }

// One's-complement sum of 16-bit words, folded: 0xFFFF over a block that carries its checksum.
uint16_t folded_sum(const Bytes& b, size_t from, size_t n, uint32_t sum = 0) {
    // An odd last byte is the high half of a word padded with zero: 01 02 03 sums as 0x0102 +
    // 0x0300 = 0x0402. The sum passed in lets the TCP check start from its pseudo-header.
    for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(b[from + i] << 8 | (i + 1 < n ? b[from + i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// One captured TCP segment, with addresses, ports and numbers already in host order.
struct Segment {
    uint32_t src, dst;
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    Bytes payload;
};

// Walks the 24-byte file header, then each 16-byte record header and its frame. A function that
// returns a value cannot use ASSERT, so it reports with EXPECT and leaves by hand where reading on
// would pass the end of the data.
std::vector<Segment> read_capture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const Bytes b(text.begin(), text.end());
    std::vector<Segment> out;
    EXPECT_GE(b.size(), 24u);
    if (b.size() < 24) return out;
    EXPECT_EQ(le32(b, 0), 0xa1b2c3d4u);  // written on a little-endian machine
    EXPECT_EQ(le32(b, 20), 1u);          // Ethernet
    for (size_t at = 24; at + 16 <= b.size();) {
        const uint32_t incl = le32(b, at + 8), orig = le32(b, at + 12);
        EXPECT_EQ(incl, orig);
        const size_t p = at + 16;
        // From here on this is the end of the record, used both as the end of the payload and as
        // the start of the next record. It is checked against the file size before any byte of the
        // frame is read.
        at = p + incl;
        EXPECT_LE(at, b.size());
        if (at > b.size()) break;
        EXPECT_EQ(be16(b, p + 12), 0x0800);
        const size_t ip = p + 14, tcp = ip + 20;
        // Version 4 and a header of five 32-bit words, which is what makes the fixed 20-byte step
        // to the TCP header right.
        EXPECT_EQ(b[ip], 0x45);
        // The IP length leaves out the 14-byte Ethernet header: the 52-byte report makes a frame
        // of 106 bytes, an IP length of 92 and a TCP length of 72.
        EXPECT_EQ(be16(b, ip + 2), incl - 14);
        EXPECT_EQ(folded_sum(b, ip, 20), 0xFFFF) << "IPv4 header checksum";
        const size_t tcp_len = incl - 34;
        // TCP's checksum also covers a pseudo-header: both addresses, the protocol number 6 and
        // the TCP length. Folding the addresses early does not change the final sum.
        uint32_t pseudo = folded_sum(b, ip + 12, 8);
        pseudo += 6 + static_cast<uint32_t>(tcp_len);
        EXPECT_EQ(folded_sum(b, tcp, tcp_len, pseudo), 0xFFFF) << "TCP checksum";
        // The payload is taken from 20 bytes into the TCP header, so any TCP options would show up
        // as extra payload and fail the size check.
        out.push_back({be32(b, ip + 12), be32(b, ip + 16), be16(b, tcp), be16(b, tcp + 2), be32(b, tcp + 4),
                       be32(b, tcp + 8), b[tcp + 13], Bytes(b.begin() + static_cast<long>(tcp + 20), b.begin() + static_cast<long>(at))});
    }
    return out;
}

TEST(ConsolePcap, SegmentsCarryTheStreamWithConsistentNumbers) {
    testing_support::Sandbox box;
    const std::string path = box.path("/link.pcap");
    {
        // The writer lives in its own scope, so it is destroyed before the file is read back.
        console::PcapWriter w;
        std::string error;
        ASSERT_TRUE(w.open(path, error)) << error;
        w.opened(1, endpoint("127.0.0.1", 40312), endpoint("127.0.9.1", 1126));
        // Ten bytes over the segment limit, so that the last write must be split into a full
        // segment and one of 10.
        const Bytes report(52, 0xA9), command(16, 0x55), big(console::PcapWriter::kMaxSegment + 10, 0x11);
        w.from_agent(1, report.data(), report.size());
        w.to_agent(1, command.data(), command.size());
        w.from_agent(1, command.data(), command.size());
        w.from_agent(1, big.data(), big.size());
        w.closed(1, "peer");
    }
    const std::vector<Segment> s = read_capture(path);
    // SYN, SYN+ACK, ACK; report, command, echo, the long write in two; FIN, FIN, ACK.
    ASSERT_EQ(s.size(), 11u);
    const uint32_t agent = 0x7f000001, server = 0x7f000901;
    const uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
    struct Want {
        bool from_agent;
        uint8_t flags;
        size_t payload;
    };
    const Want want[] = {{true, kSyn, 0},           {false, kSyn | kAck, 0},       {true, kAck, 0},
                         {true, kPsh | kAck, 52},   {false, kPsh | kAck, 16},      {true, kPsh | kAck, 16},
                         {true, kPsh | kAck, console::PcapWriter::kMaxSegment}, {true, kPsh | kAck, 10},
                         {true, kFin | kAck, 0},    {false, kFin | kAck, 0},       {true, kAck, 0}};
    // What each side has sent so far, in sequence space (SYN and FIN count one).
    uint32_t next[2] = {s[0].seq, s[1].seq};
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Want& w = want[i];
        const int side = w.from_agent ? 0 : 1;
        EXPECT_EQ(s[i].src, w.from_agent ? agent : server);
        EXPECT_EQ(s[i].dst, w.from_agent ? server : agent);
        EXPECT_EQ(s[i].sport, w.from_agent ? 40312 : 1126);
        EXPECT_EQ(s[i].dport, w.from_agent ? 1126 : 40312);
        EXPECT_EQ(s[i].flags, w.flags);
        EXPECT_EQ(s[i].payload.size(), w.payload);
        // Starting from the agent's first number A, the SYN moves it to A+1, the 52-byte report to
        // A+53 and the 16-byte echo to A+69.
        EXPECT_EQ(s[i].seq, next[side]);
        // The opening SYN has no ACK flag, so its acknowledgement is not compared. After it, each
        // side must acknowledge all that the other has sent so far.
        if (w.flags & kAck) {
            EXPECT_EQ(s[i].ack, next[1 - side]);
        }
        next[side] += static_cast<uint32_t>(w.payload) + ((w.flags & (kSyn | kFin)) ? 1 : 0);
    }
    // With equal starting numbers, a mix-up of the two sides could go unnoticed in the handshake.
    EXPECT_NE(s[0].seq, s[1].seq);
    EXPECT_EQ(s[3].payload, Bytes(52, 0xA9));
}

TEST(ConsolePcap, UnwritablePathIsAnError) {
    console::PcapWriter w;
    std::string error;
    EXPECT_FALSE(w.open("/nonexistent-dir/x.pcap", error));
    EXPECT_NE(error.find("/nonexistent-dir/x.pcap"), std::string::npos);
}

}  // namespace
