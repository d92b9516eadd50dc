// What the console knows of the cloud frames before looking into a body: the uplink types and
// their fixed lengths, the control-frame layout the console writes, and the text forms (MAC,
// quoted text, hex) that every printed line uses. Constants and pure functions only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace console {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// std::array's own compares the six bytes through a call to memcmp; a frame compares several
// MACs (its device's, its ONU's against the records of each part that follows it). Found before
// that one wherever console code compares two MACs.
inline bool operator==(const Mac& a, const Mac& b) {
    uint32_t a4, b4;
    uint16_t a2, b2;
    std::memcpy(&a4, a.data(), 4);
    std::memcpy(&b4, b.data(), 4);
    std::memcpy(&a2, a.data() + 4, 2);
    std::memcpy(&b2, b.data() + 4, 2);
    return ((a4 ^ b4) | static_cast<uint32_t>(a2 ^ b2)) == 0;
}

// For tables looked up at every frame: a tree of MACs compares six bytes through memcmp at each
// of its levels.
struct MacHash {
    size_t operator()(const Mac& m) const noexcept {
        uint64_t v = 0;
        for (uint8_t b : m) v = v << 8 | b;
        return static_cast<size_t>((v ^ v >> 29) * 0x9E3779B97F4A7C15ull);
    }
};

struct UplinkType {
    uint16_t type;
    const char* name;
    size_t length;
};

// The seven uplink types; nullptr for any other head.
const UplinkType* find_uplink(uint16_t type);
const UplinkType* find_uplink(const uint8_t* head);  // two bytes, big-endian
constexpr size_t kLongestUplink = 442;

// Control frames as this console writes them: header byte, ctrl code, device MAC, body, CRC.
// One fixed length per ctrl code, long enough for the widest field of that code.
constexpr uint8_t kDefaultHeader = 0x55;
enum CtrlCode : uint8_t { kCtrlOlt = 1, kCtrlCard = 2, kCtrlOnu = 3 };
constexpr size_t kOltFrameLength = 75;   // opcode at 8, text at 9-72, CRC at 73-74
constexpr size_t kCardFrameLength = 16;  // card id at 8, opcode at 9, zero to 13, CRC at 14-15
constexpr size_t kOnuFrameLength = 52;   // ids at 8-9, ONU MAC 10-15, opcode 16, name 17-49, CRC 50-51
constexpr size_t kOltNameWidth = 32;
constexpr size_t kOltTextWidth = 64;
constexpr size_t kOnuNameWidth = 33;
const char* ctrl_name(uint8_t ctrl_code);  // "olt_command", "card_command", "onu_command" or "control"

// Product family by the device type of 0xA001.
const char* product_name(uint8_t device_type);

uint16_t be16(const uint8_t* p);
uint32_t be32(const uint8_t* p);
uint64_t be64(const uint8_t* p);

Mac mac_at(const uint8_t* p);
std::string mac_text(const Mac& mac);             // "00:1a:2b:3c:4d:5e"
void append_mac_text(std::string& out, const Mac& mac);  // the same, onto `out`
// A decimal number onto `out`: the statistics lines are written every second for every agent,
// formatted by hand, as printf for a thousand agents cost more than a frame's whole decoding.
void append_number(std::string& out, uint64_t v);
bool parse_mac(std::string_view text, Mac& out);  // six hex pairs separated by ':' or '-'

// A text field: the bytes up to the first zero, never more than `width`.
std::string field_text(const uint8_t* p, size_t width);
// Double-quoted, with \" \\ and \xHH for anything not printable ASCII: one token on a line.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);  // the same, onto `out`
// "a0 01 00 1a" (at most `limit` bytes, then "...").
std::string hex_text(const uint8_t* p, size_t n, size_t limit = SIZE_MAX);

}  // namespace console
