// Decoders of every uplink report body and of the console's control frames, field by field,
// and the stable key=value text that the plain output prints for each. Pure functions.
#pragma once

#include <array>
#include <string>
#include <variant>

#include "sim/console/wire.h"

namespace console {

struct SlotBlock {
    uint8_t status = 0;
    std::string code;  // the four ASCII characters, up to a zero byte
    uint8_t pon_count = 0;
    uint8_t pon_count_again = 0;
};
struct SlotInfo {  // 0xA001
    uint8_t device_type = 0;
    std::array<SlotBlock, 8> slots;
};
struct BaseInfo {  // 0xA003
    std::string model, app_version, hw_version, serial, date, name, description, location, ip, gw, nm;
    uint16_t vlan = 0;
    uint32_t extra = 0;
};
struct PonReport {  // 0xA004, 0xA005 (with counters), 0xA009
    uint8_t slot = 0, pon = 0;
    bool has_counters = false;
    std::array<uint64_t, 6> counters{};
};
struct OnuInfo {  // 0xA002
    Mac mac{};
    uint8_t slot = 0, pon = 0, onu_no = 0;
    std::string code;
    uint8_t state = 0;
    std::string name;
};
struct OnuStatus {  // 0xA006
    uint8_t slot = 0, pon = 0;
    Mac mac{};
    uint8_t state = 0, marker = 0, onu_no = 0;
    std::string name;
};
struct ControlFrame {  // the console's own frames, as sent or returned
    uint8_t opcode = 0;
    uint8_t card = 0, pon = 0;  // card and ONU commands
    Mac onu_mac{};              // ONU commands
    bool has_text = false;      // OLT opcodes 4-6, ONU opcode 5
    std::string text;
};

struct Decoded {
    uint16_t head = 0;         // bytes 0-1, big-endian: the type, or header and ctrl code
    const char* name = "raw";  // type name
    Mac mac{};
    size_t length = 0;
    bool crc_ok = false;
    uint16_t crc_calc = 0, crc_stored = 0;
    int pad_nonzero = -1;  // first offset of a byte the layout leaves zero that is not
    int text_tail = -1;    // first offset of a byte that is not zero after a text field's end
    std::variant<std::monostate, SlotInfo, BaseInfo, PonReport, OnuInfo, OnuStatus, ControlFrame> body;
};

// An uplink frame of its type's exact length; any other length keeps only the envelope.
Decoded decode_uplink(const uint8_t* frame, size_t length);
// The envelope and type name alone, no body: what a server of many agents needs of most frames.
Decoded decode_header(const uint8_t* frame, size_t length);
// A control frame: header, ctrl code 1-3, MAC, body; fields past the body read as zero.
Decoded decode_control(const uint8_t* frame, size_t length);

// "A001 olt_slot_info mac=00:1a:2b:3c:4d:5e len=99 crc=ok"
std::string summary(const Decoded& d);
// The decoded fields as " key=value" pairs (leading blank), text values quoted.
std::string fields(const Decoded& d);

}  // namespace console
