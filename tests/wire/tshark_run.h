// tshark with the link's dissector, for the capture tests: where the program is, a run of it on a
// capture, and its PDML output cut into the dissector's frames (field name and shown value, in
// tree order) per packet.
#pragma once

#include <string>
#include <vector>

namespace wire_test {

// The tshark program on PATH, or "" when it is not installed.
std::string tshark_path();
// "" when tshark runs the dissector; otherwise what is wrong (tshark absent, or Lua disabled).
std::string tshark_problem();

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
// Every packet of the capture, dissected.
std::vector<Packet> dissect(const std::string& file, std::string& raw);

// Values of field `name` in a frame, in order.
std::vector<std::string> values(const Pdu& pdu, const std::string& name);
bool has(const Pdu& pdu, const std::string& name);

}  // namespace wire_test
