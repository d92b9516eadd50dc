// The Wireshark dissector on captures made by hand with the console's capture writer: frames cut
// across segments, several in one, damaged, truncated or of no known type, and a few hundred
// random and mutated streams, none of which may raise a Lua error.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include "sim/console/crc16.h"
#include "sim/console/pcap.h"
#include "tests/sim/console_frames.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/wire/tshark_run.h"

namespace {

using console_test::endpoint;
using console_test::at;
using console_test::Bytes;
using console_test::frame;
using console_test::kMac;
using console_test::text_at;
using namespace wire_test;

// Seals last: put_crc runs over the finished bytes, so any byte changed afterwards leaves a CRC
// that no longer matches. f is a copy, and the caller's frame stays as it was.
Bytes sealed(Bytes f) {
    console::put_crc(f.data(), f.size());
    return f;
}
// slot lands in byte 8 and pon in byte 9, so pon_report(2, 3) is expected back as slot=2 pon=3
// len=52.
Bytes pon_report(uint8_t slot, uint8_t pon) {
    return sealed(frame(52, {at(0, "a0 09"), at(2, kMac), at(8, ""), {8, {slot, pon}}}));
}
// Bytes 15 and 16 (01 02) are what the dissector must show as slot=1 pon=2.
Bytes onu_info() {
    return sealed(frame(82, {at(0, "a0 02"), at(2, kMac), at(8, "70 b3 d5 01 02 03"), at(15, "01 02 05"),
                             text_at(42, "ab12"), at(46, "01"), text_at(47, "room 101")}));
}
// Each call builds the same bytes, so a second call serves as the exact echo of the first.
Bytes card_command() { return sealed(frame(16, {at(0, "55 02"), at(2, kMac), at(8, "03 01")})); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// from + n must not exceed b.size(); the iterators are not checked.
Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

struct Segment {
    bool from_agent;
    Bytes bytes;
};

// One connection per entry of `streams`, each opened, fed and closed by the agent.
void write_capture(const std::string& path, const std::vector<std::vector<Segment>>& streams,
                   uint16_t server_port = 1126) {
    console::PcapWriter w;
    std::string error;
    // A failed ASSERT leaves this helper but not the test that called it, which goes on to run
    // tshark on the path.
    ASSERT_TRUE(w.open(path, error)) << error;
    for (unsigned id = 1; id <= streams.size(); ++id) {
        // The id also picks the client port (40001 for the first stream), which keeps the
        // connections of one capture apart.
        w.opened(id, endpoint("127.0.0.1", static_cast<uint16_t>(40000 + id)), endpoint("127.0.9.1", server_port));
        for (const Segment& s : streams[id - 1]) {
            if (s.from_agent) w.from_agent(id, s.bytes.data(), s.bytes.size());
            else w.to_agent(id, s.bytes.data(), s.bytes.size());
        }
        w.closed(id, "peer");
    }
}

// What a frame says in a few words: packet, head, CRC status and the ids it carries.
std::string brief(unsigned packet, const Pdu& pdu) {
    // The order of the parts is fixed here, whatever the order of fields in the PDU. A field that
    // is absent adds nothing, and one that occurs twice is printed twice.
    std::string out = std::to_string(packet);
    for (const std::string& t : values(pdu, "ocl.type")) out += " type=" + t;
    for (const std::string& t : values(pdu, "ocl.ctrl")) out += " ctrl=" + t;
    for (const std::string& t : values(pdu, "ocl.crc.status")) out += " crc=" + t;
    for (const char* k : {"ocl.slot", "ocl.pon", "ocl.card", "ocl.len", "ocl.echo_of"})
        for (const std::string& v : values(pdu, k)) out += std::string(" ") + (k + 4) + "=" + v;
    if (has(pdu, "ocl.crc.bad")) out += " CRC-ERROR";
    if (has(pdu, "ocl.malformed")) out += " MALFORMED";
    if (has(pdu, "ocl.joined")) out += " JOINED";
    return out;
}

struct Crafted {
    const char* what;
    std::vector<Segment> segments;
    std::vector<std::string> frames;  // brief() of every frame the dissector shows, in order
};

// A frame is expected under the packet that brings its last byte: 52 bytes cut as 10 + 20 + 22
// travel in packets 4, 5 and 6, and the frame is listed under 6.
TEST(Dissector, CraftedCapturesAreCutAndFlaggedAsExpected) {
    REQUIRE_TSHARK();
    const Bytes a = pon_report(2, 3), b = onu_info(), c = pon_report(1, 2);
    Bytes bad = pon_report(1, 1);
    // Byte 51 is the last of the 52, part of the stored CRC. Flipping it breaks the check while
    // slot and pon still decode.
    bad[51] ^= 0xFF;
    // 20 bytes, where random_stream builds a 55 01 frame of 75. The length expected for it is that
    // of the write, not one derived from the code.
    Bytes raw_olt = sealed(frame(20, {at(0, "55 01"), at(2, kMac), at(8, "02")}));
    // Packets 1-3 are the handshake; each segment is one packet from 4 on.
    const std::vector<Crafted> cases = {
        {"one frame over three segments",
         {{true, slice(a, 0, 10)}, {true, slice(a, 10, 20)}, {true, slice(a, 30, 22)}},
         {"6 type=0xa009 crc=1 slot=2 pon=3 len=52"}},
        {"three frames in one segment",
         {{true, join({a, b, c})}},
         {"4 type=0xa009 crc=1 slot=2 pon=3 len=52", "4 type=0xa002 crc=1 slot=1 pon=2 len=82",
          "4 type=0xa009 crc=1 slot=1 pon=2 len=52"}},
        {"a frame and a half, then the other half with the next frame",
         {{true, join({a, slice(b, 0, 41)})}, {true, join({slice(b, 41, 41), c})}},
         {"4 type=0xa009 crc=1 slot=2 pon=3 len=52", "5 type=0xa002 crc=1 slot=1 pon=2 len=82",
          "5 type=0xa009 crc=1 slot=1 pon=2 len=52"}},
        {"bad CRC: flagged, still decoded", {{true, bad}}, {"4 type=0xa009 crc=0 slot=1 pon=1 len=52 CRC-ERROR"}},
        {"truncated last frame: the whole frame before it decoded, the rest never shown as a frame",
         {{true, a}, {true, slice(b, 0, 30)}},
         {"4 type=0xa009 crc=1 slot=2 pon=3 len=52"}},
        {"unknown type: malformed, and the next report found behind it",
         {{true, join({console_test::hex("b0 07 01 02 03 04 05 06 07 08 09"), a})}},
         {"4 len=11 MALFORMED", "4 type=0xa009 crc=1 slot=2 pon=3 len=52"}},
        {"a control frame and its echo",
         {{false, card_command()}, {true, card_command()}},
         {"4 ctrl=2 crc=1 card=3 len=16", "5 ctrl=2 crc=1 card=3 len=16 echo_of=4"}},
        {"two control frames in one write: both shown, the second marked as lost with the first",
         {{false, join({card_command(), card_command()})}},
         {"4 ctrl=2 crc=1 card=3 len=16", "4 ctrl=2 crc=1 card=3 len=16 JOINED"}},
        {"a control frame shorter than its ctrl code's length ends where the write ended",
         {{false, raw_olt}, {true, raw_olt}},
         {"4 ctrl=1 crc=1 len=20", "5 ctrl=1 crc=1 len=20 echo_of=4"}},
        {"a control frame with a bad CRC is not matched by an identical later frame",
         {{false, join({slice(card_command(), 0, 14), console_test::hex("00 00")})},
          {true, join({slice(card_command(), 0, 14), console_test::hex("00 00")})}},
         {"4 ctrl=2 crc=0 card=3 len=16 CRC-ERROR", "5 len=16 MALFORMED"}},
    };
    testing_support::Sandbox box;
    for (const Crafted& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string file = box.path("/crafted.pcap");
        // One stream per capture, so data starts at packet 4 in each case and the expected numbers
        // hold.
        write_capture(file, {k.segments});
        std::string raw;
        std::vector<std::string> got;
        for (const Packet& p : dissect(file, raw)) {
            bool ours = false;  // the dissector's own mark is the only malformed one allowed
            for (const Pdu& pdu : p.pdus) {
                got.push_back(brief(p.number, pdu));
                // Accumulated over the packet, since a malformed piece can be followed by a good
                // frame in the same segment.
                ours |= has(pdu, "ocl.malformed");
            }
            // Compared both ways: a malformed mark that the dissector did not set fails the case,
            // and so does a mark of its own that the packet summary lacks.
            EXPECT_EQ(p.malformed, ours) << "packet " << p.number;
        }
        EXPECT_EQ(raw.find("Lua Error"), std::string::npos) << raw.substr(0, 2000);
        EXPECT_EQ(got, k.frames);
    }
}

// With 4000 in place of the default port 1126, the direction must still come out right: dir=1 for
// what the server sends, dir=0 for what the agent sends.
TEST(Dissector, DecodeAsOnAnotherPortKnowsTheServerSide) {
    REQUIRE_TSHARK();
    testing_support::Sandbox box;
    const std::string file = box.path("/other-port.pcap");
    write_capture(file, {{{false, card_command()}, {true, card_command()}, {true, pon_report(1, 4)}}}, 4000);
    std::string raw;
    std::vector<std::string> got;
    for (const Packet& p : dissect(file, raw, "-d tcp.port==4000,ocl"))
        for (const Pdu& pdu : p.pdus) got.push_back(brief(p.number, pdu) + " dir=" + values(pdu, "ocl.direction").at(0));
    EXPECT_EQ(got, (std::vector<std::string>{"4 ctrl=2 crc=1 card=3 len=16 dir=1", "5 ctrl=2 crc=1 card=3 len=16 echo_of=4 dir=0",
                                             "6 type=0xa009 crc=1 slot=1 pon=4 len=52 dir=0"}))
        << raw.substr(0, 3000);
}

// Streams of valid frames, damaged by byte flips, cuts and random bytes, at random segment
// boundaries, in both directions.
std::vector<Segment> random_stream(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    const std::vector<Bytes> pool = {pon_report(1, 1), onu_info(), card_command(),
                                     sealed(frame(99, {at(0, "a0 01"), at(2, kMac), at(8, "01")})),
                                     sealed(frame(442, {at(0, "a0 03"), at(2, kMac), text_at(8, "m")})),
                                     sealed(frame(60, {at(0, "a0 05"), at(2, kMac), at(8, "01 01")})),
                                     sealed(frame(103, {at(0, "a0 06"), at(2, kMac), at(8, "01 01")})),
                                     sealed(frame(75, {at(0, "55 01"), at(2, kMac), at(8, "04")})),
                                     sealed(frame(52, {at(0, "55 03"), at(2, kMac), at(8, "01 01")}))};
    Bytes agent, server;
    const int frames = 1 + pick(rng) % 12;
    for (int i = 0; i < frames; ++i) {
        Bytes f = pool[static_cast<size_t>(pick(rng)) % pool.size()];
        const int how = pick(rng);
        // Out of 100 draws, 25 flip bytes, 15 cut the frame short, 10 replace it with random
        // bytes, 5 change its first byte, and the other 45 leave it whole.
        if (how < 25) {
            // One to four flips. The factor 7919 spreads positions past byte 99 in long frames: a
            // draw of 1 in the 442-byte frame hits byte 405. The XOR value is 1 to 100, never 0,
            // so each flip changes its byte.
            for (int flips = 1 + pick(rng) % 4; flips > 0; --flips) f[static_cast<size_t>(pick(rng) * 7919) % f.size()] ^= static_cast<uint8_t>(1 + pick(rng));
        } else if (how < 40) {
            // The new size is below the old one and may be 0, in which case the frame adds nothing
            // to the stream.
            f.resize(static_cast<size_t>(pick(rng)) % f.size());
        } else if (how < 50) {
            f.assign(static_cast<size_t>(pick(rng) * 3 % 300), 0);
            for (uint8_t& x : f) x = static_cast<uint8_t>(rng());
        } else if (how < 55) {
            f[0] = 0x55;  // a report head turned into a control header
        }
        // The side is drawn without regard to the frame's class, so reports also come from the
        // server and control frames from the agent.
        Bytes& to = pick(rng) < 70 ? agent : server;
        to.insert(to.end(), f.begin(), f.end());
        // The copy carries the same damage as the original, which gives echo matching both good
        // and broken pairs to work on.
        if (&to == &server && pick(rng) < 50) agent.insert(agent.end(), f.begin(), f.end());  // echoed
    }
    std::vector<Segment> cut[2];
    // from_agent doubles as the index: cut[0] holds the server's segments, cut[1] the agent's.
    for (bool from_agent : {false, true}) {
        const Bytes& b = from_agent ? agent : server;
        for (size_t at = 0; at < b.size();) {
            // Sizes run from 1 to 1226 and lean to the small end, as a product of two draws: 10
            // and 10 give 1 + 100 / 8 = 13. The minimum of 1 guarantees progress, and min() ends
            // the last segment exactly at the end of the data.
            const size_t n = std::min(b.size() - at, static_cast<size_t>(1 + pick(rng) * pick(rng) / 8));
            cut[from_agent].push_back({from_agent, Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n))});
            at += n;
        }
    }
    // The two directions interleave at random; each keeps its own order.
    std::vector<Segment> out;
    size_t next[2] = {0, 0};
    while (next[0] < cut[0].size() || next[1] < cut[1].size()) {
        // A side that has run out hands over to the other; the loop condition ensures that at
        // least one still has segments.
        const int side = next[0] == cut[0].size() ? 1 : next[1] == cut[1].size() ? 0 : pick(rng) % 2;
        out.push_back(cut[side][next[side]++]);
    }
    return out;
}

TEST(Dissector, RandomAndMutatedCapturesRaiseNoLuaError) {
    REQUIRE_TSHARK();
    testing_support::Sandbox box;
    // The fixed seed makes a failing capture repeatable with the same standard library. All six
    // files draw from this one generator, so an extra draw anywhere changes every stream after it.
    std::mt19937 rng(1126);
    for (int file = 0; file < 6; ++file) {
        std::vector<std::vector<Segment>> streams;
        for (int i = 0; i < 50; ++i) streams.push_back(random_stream(rng));
        const std::string path = box.path("/random" + std::to_string(file) + ".pcap");
        write_capture(path, streams);
        std::string out;
        // -V prints the full protocol tree, where the text of a Lua error would appear.
        const int status = tshark(path, "-V", out);
        EXPECT_EQ(status, 0) << out.substr(0, 2000);
        // On failure the message shows up to 3000 characters before the error and the text after
        // it, 4000 in all; an error nearer the start prints from the beginning.
        EXPECT_EQ(out.find("Lua Error"), std::string::npos) << "capture " << file << ":\n"
                                                            << out.substr(out.find("Lua Error") > 3000 ? out.find("Lua Error") - 3000 : 0, 4000);
        // Without this, a run in which the dissector never loaded would pass the two checks above.
        EXPECT_NE(out.find("OLT Cloud Link"), std::string::npos);
    }
}

}  // namespace
