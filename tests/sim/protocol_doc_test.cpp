// docs/protocol.md against the console's decoder: every sample frame in it must decode to the line
// printed under it, every frame type must have a sample, and the worked CRC example must hold at
// every step, so that the document cannot drift from what the programs put on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/console/crc16.h"
#include "sim/console/decode.h"
#include "tests/sim/console_frames.h"

namespace {

std::string document() {
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/docs/protocol.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bodies of the fenced blocks with this info string, and the first line after each.
std::vector<std::pair<std::string, std::string>> blocks(const std::string& doc, const std::string& info) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string open = "```" + info + "\n";
    for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at)) {
        at += open.size();
        const size_t end = doc.find("```", at);
        std::string body = doc.substr(at, end - at);
        size_t line = doc.find('\n', end) + 1;
        while (line < doc.size() && doc[line] == '\n') ++line;
        out.push_back({body, doc.substr(line, doc.find('\n', line) - line)});
        at = end;
    }
    return out;
}

TEST(ProtocolDocument, SampleFramesDecodeToTheLinesUnderThem) {
    const std::string doc = document();
    ASSERT_FALSE(doc.empty());
    std::set<std::string> heads;
    for (const auto& [body, after] : blocks(doc, "frame")) {
        const console_test::Bytes f = console_test::hex(body);
        ASSERT_GE(f.size(), 10u) << body;
        const bool uplink = console::find_uplink(f.data()) != nullptr;
        const console::Decoded d = uplink ? console::decode_uplink(f.data(), f.size())
                                          : console::decode_control(f.data(), f.size());
        const std::string line = console::summary(d) + console::fields(d);
        EXPECT_EQ("Decoded: `" + line + "`", after);
        EXPECT_TRUE(d.crc_ok) << line;
        heads.insert(line.substr(0, 4));
    }
    for (const char* h : {"A001", "A002", "A003", "A004", "A005", "A006", "A009", "5501", "5502", "5503"})
        EXPECT_TRUE(heads.count(h)) << "no sample frame of " << h;
}

TEST(ProtocolDocument, WorkedCrcExampleHoldsAtEveryByte) {
    const auto steps = blocks(document(), "crc-steps");
    ASSERT_EQ(steps.size(), 1u);
    std::stringstream rows(steps[0].first);
    std::vector<uint8_t> bytes;
    unsigned checked = 0;
    for (std::string row; std::getline(rows, row);) {
        unsigned offset = 0, byte = 0, crc = 0;
        if (std::sscanf(row.c_str(), "%u %x %x", &offset, &byte, &crc) != 3) continue;
        ASSERT_EQ(offset, bytes.size()) << row;
        bytes.push_back(static_cast<uint8_t>(byte));
        EXPECT_EQ(console::crc16(bytes.data(), bytes.size()), crc) << row;
        ++checked;
    }
    EXPECT_GE(checked, 14u);

    // The first byte bit by bit: "after XOR with 0xBB: 0xRRRR", then "bit N: ... -> 0xRRRR".
    const std::string doc = document();
    const size_t at = doc.find("after XOR with 0x");
    ASSERT_NE(at, std::string::npos);
    unsigned byte = 0, reg = 0;
    ASSERT_EQ(std::sscanf(doc.c_str() + at, "after XOR with 0x%x: 0x%x", &byte, &reg), 2);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(byte, bytes[0]);
    EXPECT_EQ(reg, 0xFFFFu ^ byte);
    for (int bit = 1; bit <= 8; ++bit) {
        reg = (reg & 1) ? (reg >> 1) ^ 0xA001 : reg >> 1;
        const std::string label = "bit " + std::to_string(bit) + ": ";
        const size_t line = doc.find(label, at);
        ASSERT_NE(line, std::string::npos) << label;
        const size_t arrow = doc.find("-> 0x", line);
        EXPECT_EQ(std::strtoul(doc.c_str() + arrow + 3, nullptr, 16), reg) << label;
    }
    EXPECT_EQ(reg, console::crc16(bytes.data(), 1));
}

}  // namespace
