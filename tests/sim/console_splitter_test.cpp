// The console's stream splitter: uplink frames by type and fixed length, the console's own
// frames coming back, and resynchronisation after bytes that start no frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <ostream>
#include <string>

#include "sim/console/command.h"
#include "sim/console/decode.h"
#include "sim/console/splitter.h"
#include "tests/sim/console_frames.h"

namespace {

using namespace console_test;
using console::Piece;

const Bytes kPonReport = frame(52, {at(0, "a0 09"), at(2, kMac), at(8, "08 08"), at(50, "d8 4d")});
const Bytes kGeStatistic = frame(60, {at(0, "a0 05"), at(2, kMac), at(8, "01 01"), at(58, "53 dd")});
const Bytes kCardDisable = frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 02"), at(14, "ff 64")});

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes times(const Bytes& b, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

constexpr size_t kRun = console::Splitter::kMaxRun;

// The pieces as "U52 S3 R16": kind letter and length of each, in order.
class Cuts {
public:
    void take(console::Splitter& s, bool at_end = false) {
        while (auto p = s.next()) add(*p);
        if (at_end)
            while (auto p = s.flush()) add(*p);
    }
    std::string text() const {
        std::string out;
        for (const auto& [kind, n] : cuts_) {
            if (!out.empty()) out += ' ';
            out += kind;
            out += std::to_string(n);
        }
        return out;
    }

private:
    void add(const Piece& p) {
        static const char kinds[] = {'U', 'R', 'C', 'S', 'T'};
        cuts_.push_back({kinds[p.kind], p.bytes.size()});
    }
    std::vector<std::pair<char, size_t>> cuts_;
};

std::string pieces(console::Splitter& s, bool at_end = false) {
    Cuts cuts;
    cuts.take(s, at_end);
    return cuts.text();
}

struct StreamCase {
    const char* what;
    Bytes stream;
    bool expect_card_disable;  // the console sent kCardDisable before the stream
    std::string pieces;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }


class ConsoleSplitter : public ::testing::TestWithParam<StreamCase> {};

// The same pieces whether the stream comes whole or one byte per read: a skipped run is one
// piece however many reads brought it. Every read comes in one buffer, overwritten once its
// pieces are taken, as the console's reads do: what a read leaves must be kept.
TEST_P(ConsoleSplitter, CutsTheStream) {
    const StreamCase& c = GetParam();
    for (size_t chunk : {c.stream.size(), size_t{1}, size_t{7}}) {
        console::Splitter s;
        if (c.expect_card_disable) s.expect(1, kCardDisable);
        Cuts cuts;
        Bytes read(chunk);
        for (size_t at = 0; at < c.stream.size(); at += chunk) {
            const size_t n = std::min(chunk, c.stream.size() - at);
            std::copy_n(c.stream.begin() + static_cast<std::ptrdiff_t>(at), n, read.begin());
            s.feed(read.data(), n);
            cuts.take(s);
            std::fill(read.begin(), read.end(), 0xA0);
        }
        cuts.take(s, true);
        EXPECT_EQ(cuts.text(), c.pieces) << "chunks of " << chunk;
    }
}

const StreamCase kStreamCases[] = {
    {"back_to_back_reports", cat({kPonReport, kGeStatistic, kPonReport}), false, "U52 U60 U52"},
    {"returned_between_reports", cat({kPonReport, kCardDisable, kGeStatistic}), true, "U52 R16 U60"},
    // Without the console having sent it, a control frame is just bytes: skipped up to the report.
    {"unexpected_control_frame", cat({kCardDisable, kGeStatistic}), false, "S16 U60"},
    {"garbage_between_reports", cat({kPonReport, hex("01 02 03"), kGeStatistic}), false, "U52 S3 U60"},
    // A false head inside the garbage does not fool the resync: its CRC does not check out.
    {"false_head_in_garbage", cat({hex("ff a0 09 00 00"), Bytes(60, 0), kGeStatistic}), false, "S65 U60"},
    // In step, a report with a bad CRC is still a report of its length.
    {"bad_crc_in_step", cat({frame(52, {at(0, "a0 09"), at(2, kMac), at(50, "00 00")}), kPonReport}), false, "U52 U52"},
    {"incomplete_at_end", cat({kPonReport, Bytes(kGeStatistic.begin(), kGeStatistic.begin() + 20)}), false, "U52 T20"},
    {"returned_changed", cat({frame(16, {at(0, "55 02"), at(2, kMac), at(8, "08 01"), at(14, "ff 64")}), kPonReport}),
     true, "C16 U52"},
    // Junk: every other offset the head of the longest type, each one a candidate whose CRC fails.
    {"heads_of_the_longest_type", cat({hex("00"), times(hex("a0 03"), 3000), times(kPonReport, 10)}), false,
     "S6001 U52 U52 U52 U52 U52 U52 U52 U52 U52 U52"},
    {"heads_then_returned_frame", cat({hex("00"), times(hex("a0 03"), 300), kCardDisable, times(kPonReport, 9)}), true,
     "S601 R16 U52 U52 U52 U52 U52 U52 U52 U52 U52"},
    // A run that never ends comes out in parts of the limit, and the next frame is still found.
    {"run_past_the_limit", cat({Bytes(2 * kRun + 100, 0x5a), kGeStatistic}), false,
     "S" + std::to_string(kRun) + " S" + std::to_string(kRun) + " S100 U60"},
    {"heads_past_the_limit_at_end", cat({hex("00"), times(hex("a0 03"), kRun)}), false,
     "S" + std::to_string(kRun) + " S" + std::to_string(kRun - 439) + " T440"},
};

INSTANTIATE_TEST_SUITE_P(Streams, ConsoleSplitter, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ConsoleSplitterExpected, MatchesByIdAndShowsWhereAChangeIs) {
    console::Splitter s;
    s.expect(7, kCardDisable);
    Bytes changed = kCardDisable;
    changed[9] = 0x01;
    s.feed(changed.data(), changed.size());
    auto p = s.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, Piece::kChanged);
    EXPECT_EQ(p->expected_id, 7u);
    EXPECT_EQ(p->differs_at, 9u);
    EXPECT_EQ(s.expected_count(), 0u);
}

TEST(ConsoleSplitterExpected, RawFrameThatLooksLikeAReportComesBackAsItself) {
    // The console sent bytes that begin like a 0xA009 report but are shorter.
    Bytes raw = hex("a0 09 00 1a 2b 3c 4d 5e 08 08 00 00 00 00 00 00 00 00");
    console::Splitter s;
    s.expect(3, raw);
    Bytes stream = cat({raw, kPonReport});
    s.feed(stream.data(), stream.size());
    auto first = s.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Piece::kReturned);
    EXPECT_EQ(first->expected_id, 3u);
    EXPECT_EQ(pieces(s), "U52");
}

TEST(ConsoleSplitterExpected, WaitsForTheRestOfAnExpectedFrame) {
    console::Splitter s;
    s.expect(1, kCardDisable);
    s.feed(kCardDisable.data(), 10);
    EXPECT_EQ(pieces(s), "");
    s.feed(kCardDisable.data() + 10, 6);
    EXPECT_EQ(pieces(s), "R16");
}

TEST(ConsoleSplitterExpected, ForgottenFrameIsNoLongerMatched) {
    console::Splitter s;
    s.expect(1, kCardDisable);
    s.forget(1);
    Bytes stream = cat({kCardDisable, kPonReport});
    s.feed(stream.data(), stream.size());
    EXPECT_EQ(pieces(s, true), "S16 U52");
}

TEST(ConsoleSplitterExpected, SkippedBytesAreKept) {
    console::Splitter s;
    Bytes stream = cat({hex("de ad"), kPonReport});
    s.feed(stream.data(), stream.size());
    auto p = s.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, Piece::kSkipped);
    EXPECT_EQ(Bytes(p->bytes.begin(), p->bytes.end()), hex("de ad"));
}

}  // namespace

namespace {

// Random mixes of reports, returned frames and noise, fed in random chunks: the pieces, laid end
// to end, are the stream itself (nothing lost, doubled or reordered), and decoding each piece
// stays inside it (the sanitizer builds watch that).
TEST(ConsoleSplitterRandom, PiecesAreTheStream) {
    std::mt19937 rng(20261221);
    for (int round = 0; round < 300; ++round) {
        console::Splitter s;
        Bytes stream;
        uint64_t next_id = 1;
        for (int part = 0; part < 12; ++part) {
            switch (rng() % 4) {
            case 0: stream.insert(stream.end(), kPonReport.begin(), kPonReport.end()); break;
            case 1: stream.insert(stream.end(), kGeStatistic.begin(), kGeStatistic.end()); break;
            case 2:
                s.expect(next_id++, kCardDisable);
                stream.insert(stream.end(), kCardDisable.begin(), kCardDisable.end());
                break;
            default: {
                size_t n = rng() % 40;
                for (size_t i = 0; i < n; ++i) stream.push_back(rng() % 3 ? static_cast<uint8_t>(rng()) : 0xA0);
            }
            }
        }
        Bytes joined;
        auto keep = [&](const Piece& p) {
            joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
            if (p.kind == Piece::kUplink) {
                console::Decoded d = console::decode_uplink(p.bytes.data(), p.bytes.size());
                (void)console::fields(d);
            } else {
                console::Decoded d = console::decode_control(p.bytes.data(), p.bytes.size());
                (void)console::fields(d);
            }
        };
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min<size_t>(1 + rng() % 70, stream.size() - at);
            s.feed(stream.data() + at, n);
            at += n;
            while (auto p = s.next()) keep(*p);
        }
        while (auto p = s.flush()) keep(*p);
        ASSERT_EQ(joined, stream) << "round " << round;
    }
}

TEST(ConsoleCommandRandom, AnyLineParsesOrIsRefused) {
    std::mt19937 rng(7);
    const char* words[] = {"set", "name", "card", "onu", "1/4", "00:11:22:33:44:55", "raw", "bytes", "$mac", "00*3",
                           "@2", "badcrc", "\"", "\\x4", "op", "255", "256", "sleep", "wait", "reboot", "rename", "#"};
    for (int round = 0; round < 2000; ++round) {
        std::string line;
        for (size_t i = 0, n = rng() % 8; i < n; ++i) line += std::string(words[rng() % std::size(words)]) + (rng() % 4 ? " " : "");
        console::Command cmd;
        std::string error;
        if (!console::parse_command(line, cmd, error)) {
            EXPECT_FALSE(error.empty()) << line;
        } else if (cmd.kind == console::Command::kFrame) {
            EXPECT_FALSE(console::build_frame(cmd, {}).empty()) << line;
        }
    }
}

}  // namespace
