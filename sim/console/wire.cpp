#include "sim/console/wire.h"

#include <charconv>
#include <cstdio>

namespace console {

namespace {

// kLongestUplink in wire.h repeats the largest length of this table, 442, by hand; a longer row
// needs both changed.
constexpr UplinkType kUplink[] = {
    {0xA001, "olt_slot_info", 99},      {0xA002, "olt_onu_info", 82},
    {0xA003, "olt_base_info", 442},     {0xA004, "olt_pon_statistic", 60},
    {0xA005, "olt_ge_statistic", 60},   {0xA006, "olt_onu_status", 103},
    {0xA009, "olt_pon_report", 52},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const UplinkType* find_uplink(uint16_t type) {
    for (const auto& t : kUplink)
        if (t.type == type) return &t;
    return nullptr;
}

const UplinkType* find_uplink(const uint8_t* head) { return find_uplink(be16(head)); }

const char* ctrl_name(uint8_t ctrl_code) {
    switch (ctrl_code) {
    case kCtrlOlt: return "olt_command";
    case kCtrlCard: return "card_command";
    case kCtrlOnu: return "onu_command";
    default: return "control";
    }
}

const char* product_name(uint8_t device_type) {
    static const char* const names[] = {"unknown", "RY9000", "RY6200", "RY6400", "RY6400K", "RY6800K", "RY5400"};
    // The bound is the number of names above, so a name added there needs it raised too.
    return device_type < 7 ? names[device_type] : "unknown";
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

Mac mac_at(const uint8_t* p) {
    Mac m;
    for (size_t i = 0; i < m.size(); ++i) m[i] = p[i];
    return m;
}

std::string mac_text(const Mac& mac) {
    std::string out;
    append_mac_text(out, mac);
    return out;
}

void append_number(std::string& out, uint64_t v) {
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

void append_mac_text(std::string& out, const Mac& mac) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i) out += ':';
        out += kDigits[mac[i] >> 4];
        out += kDigits[mac[i] & 0xF];
    }
}

bool parse_mac(std::string_view text, Mac& out) {
    // Six pairs and five separators make 17 characters; pair i starts at 3 * i, so the last pair
    // is at 15 and 16. Bytes are stored as they are read, so `out` may be partly overwritten when
    // the result is false.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string field_text(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string hex_text(const uint8_t* p, size_t n, size_t limit) {
    std::string out;
    for (size_t i = 0; i < n && i < limit; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", p[i]);
        out += buf;
    }
    if (n > limit) out += " ...";
    return out;
}

}  // namespace console
