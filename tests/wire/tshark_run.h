// tshark with the link's dissector, for the capture tests: where the program is, a run of it on a
// capture, and its PDML output cut into the dissector's frames (field name and shown value, in
// tree order) per packet.
#pragma once

#include <string>
#include <vector>

namespace wire_test {

// The tshark program on PATH, or "" when it is not installed.
std::string tshark_path();
// "" when tshark runs the dissector; otherwise what is wrong (Lua disabled, a script error).
std::string tshark_problem();

// At the top of a test: skipped with a message when tshark is not installed, failed when it is
// but does not run the dissector (a CI machine with tshark must run these tests).
#define REQUIRE_TSHARK()                                                                       \
    do {                                                                                       \
        if (::wire_test::tshark_path().empty())                                                \
            GTEST_SKIP() << "tshark is not installed (Debian package tshark): dissector not checked"; \
        if (const std::string why = ::wire_test::tshark_problem(); !why.empty()) FAIL() << why; \
    } while (0)

struct Field {
    std::string name, show;
};
using Pdu = std::vector<Field>;
struct Packet {
    unsigned number = 0;
    std::vector<Pdu> pdus;
    bool malformed = false;  // Wireshark's own malformed-packet mark
};

// Runs tshark -r FILE with the dissector and `args`; standard output and error in `out`. Returns
// the exit status.
int tshark(const std::string& file, const std::string& args, std::string& out);
// Every packet of the capture, dissected; `args` go to tshark as well.
std::vector<Packet> dissect(const std::string& file, std::string& raw, const std::string& args = "");

// Values of field `name` in a frame, in order.
std::vector<std::string> values(const Pdu& pdu, const std::string& name);
bool has(const Pdu& pdu, const std::string& name);

}  // namespace wire_test
