/*
 * Turns raw frame bytes into a Decoded and then into key=value text. The three decode functions
 * start from the same envelope (head, MAC, CRC), and two of them go on to a body picked by the
 * head's type or ctrl code. The body parsers read fixed offsets with no bounds check of their own,
 * so the length check or the zero-filled copy made before them must stay. Besides the fields they
 * record where a byte that should be zero is not, as an offset from the start of the frame. The
 * printers take the finished Decoded and never go back to the frame.
 */
#include "sim/console/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "sim/console/crc16.h"

namespace console {

namespace {

using Range = std::pair<size_t, size_t>;  // first and last offset, inclusive

// Ranges are searched in the order given, so list them by rising offset if the result is to be the
// lowest one. Both ends are inclusive: {14, 14} tests a single byte. Returns -1 when all the bytes
// are zero.
int first_nonzero(const uint8_t* p, std::initializer_list<Range> ranges) {
    for (auto [from, to] : ranges)
        for (size_t i = from; i <= to; ++i)
            if (p[i] != 0) return static_cast<int>(i);
    return -1;
}

// A text field: its bytes up to the first zero; `tail` takes the offset of the first byte after
// that zero that is not zero, if none was found before.
std::string text_at(const uint8_t* p, size_t at, size_t width, int& tail) {
    // Text that fills the whole width has no terminator; the scan then starts past the field's end
    // and does not run, so tail stays as it was.
    std::string t = field_text(p + at, width);
    if (tail < 0)
        for (size_t i = at + t.size() + 1; i < at + width; ++i)
            if (p[i] != 0) {
                tail = static_cast<int>(i);
                break;
            }
    return t;
}

// Works for any length. The head is copied into a zeroed buffer, so a frame under 8 bytes gives
// zeros for the bytes it lacks. The CRC needs at least one byte before its own two; below length
// 3, crc_ok stays false.
Decoded envelope(const uint8_t* frame, size_t length) {
    Decoded d;
    d.length = length;
    uint8_t head[8] = {};
    std::memcpy(head, frame, std::min<size_t>(length, 8));
    d.head = be16(head);
    d.mac = mac_at(head + 2);
    if (length >= 3) {
        d.crc_calc = crc16(frame, length - 2);
        d.crc_stored = stored_crc(frame, length);
        d.crc_ok = d.crc_calc == d.crc_stored;
    }
    return d;
}

// Block n starts at 9 + 11 * n, so the eighth covers offsets 86 to 96. Within a block, bytes 6, 7,
// 9 and 10 are padding. An offset already in pad is kept.
SlotInfo slot_info(const uint8_t* p, int& pad) {
    SlotInfo s;
    s.device_type = p[8];
    for (size_t n = 0; n < 8; ++n) {
        const uint8_t* b = p + 9 + 11 * n;
        s.slots[n] = {b[0], field_text(b + 1, 4), b[5], b[8]};
        size_t at = 9 + 11 * n;
        if (pad < 0) pad = first_nonzero(p, {{at + 6, at + 7}, {at + 9, at + 10}});
    }
    // Blocks past the ones the device type fills stay zero.
    size_t filled_to = s.device_type == 1 ? 97 : (s.device_type >= 2 && s.device_type <= 6) ? 20 : 9;
    // For device type 3, filled_to is 20, the end of the first block, so a status byte set at
    // offset 20 is reported as padding although it was also stored in slots[1]. For type 1 there
    // is nothing left to test.
    if (pad < 0 && filled_to < 97) pad = first_nonzero(p, {{filled_to, 96}});
    return s;
}

// The text fields are read by rising offset and share one tail, so it ends up at the first stray
// byte of the earliest field that has one.
BaseInfo base_info(const uint8_t* p, int& pad, int& tail) {
    BaseInfo b;
    b.model = text_at(p, 8, 32, tail);
    b.app_version = text_at(p, 40, 16, tail);
    b.hw_version = text_at(p, 56, 16, tail);
    b.serial = text_at(p, 72, 32, tail);
    b.date = text_at(p, 104, 16, tail);
    b.name = text_at(p, 120, 64, tail);
    b.description = text_at(p, 184, 64, tail);
    b.location = text_at(p, 248, 64, tail);
    b.ip = text_at(p, 312, 20, tail);
    b.gw = text_at(p, 332, 20, tail);
    b.nm = text_at(p, 352, 20, tail);
    // Low byte first, unlike the other numbers in these reports: bytes 64 00 (hex) are VLAN 100.
    b.vlan = static_cast<uint16_t>(p[372] | p[373] << 8);
    b.extra = be32(p + 436);
    pad = first_nonzero(p, {{374, 435}});
    return b;
}

// The two layouts share slot and PON. With counters, six 8-byte values fill offsets 10 to 57 and
// pad is left alone; without them, offsets 10 to 49 must be zero.
PonReport pon_report(const uint8_t* p, bool counters, int& pad) {
    PonReport r;
    r.slot = p[8];
    r.pon = p[9];
    r.has_counters = counters;
    if (counters)
        for (size_t i = 0; i < 6; ++i) r.counters[i] = be64(p + 10 + 8 * i);
    else
        pad = first_nonzero(p, {{10, 49}});
    return r;
}

OnuInfo onu_info(const uint8_t* p, int& pad, int& tail) {
    OnuInfo o;
    o.mac = mac_at(p + 8);
    o.slot = p[15];
    o.pon = p[16];
    o.onu_no = p[17];
    o.code = field_text(p + 42, 4);
    o.state = p[46];
    o.name = text_at(p, 47, 33, tail);
    pad = first_nonzero(p, {{14, 14}, {18, 41}});
    return o;
}

OnuStatus onu_status(const uint8_t* p, int& pad, int& tail) {
    OnuStatus o;
    o.slot = p[8];
    o.pon = p[9];
    o.mac = mac_at(p + 10);
    o.state = p[16];
    o.marker = p[17];
    o.onu_no = p[20];
    o.name = text_at(p, 24, 33, tail);
    pad = first_nonzero(p, {{18, 19}, {21, 23}, {57, 100}});
    return o;
}

// One-byte fields come through this overload and so print as numbers, not characters.
void add(std::string& out, const char* key, unsigned value) {
    out += ' ';
    out += key;
    out += '=';
    out += std::to_string(value);
}

void add(std::string& out, const char* key, const std::string& text) {
    out += ' ';
    out += key;
    out += '=';
    out += text;
}

// Needs one overload for each alternative of Decoded::body, or std::visit does not compile.
struct FieldWriter {
    std::string& out;
    void operator()(const std::monostate&) const {}
    void operator()(const SlotInfo& s) const {
        add(out, "device_type", s.device_type);
        add(out, "product", product_name(s.device_type));
        // Keep this choice in step with filled_to in slot_info: the blocks not printed here are
        // those whose bytes must be zero there.
        size_t blocks = s.device_type == 1 ? 8 : (s.device_type >= 2 && s.device_type <= 6) ? 1 : 0;
        for (size_t n = 0; n < blocks; ++n) {
            std::string k = "slot" + std::to_string(n + 1) + ".";
            add(out, (k + "status").c_str(), s.slots[n].status);
            add(out, (k + "code").c_str(), quoted(s.slots[n].code));
            add(out, (k + "pons").c_str(), s.slots[n].pon_count);
            // The second count is printed only when it disagrees with the first, so its key
            // appearing at all signals a mismatch.
            if (s.slots[n].pon_count_again != s.slots[n].pon_count)
                add(out, (k + "pons_again").c_str(), s.slots[n].pon_count_again);
        }
    }
    void operator()(const BaseInfo& b) const {
        add(out, "model", quoted(b.model));
        add(out, "app_version", quoted(b.app_version));
        add(out, "hw_version", quoted(b.hw_version));
        add(out, "serial", quoted(b.serial));
        add(out, "date", quoted(b.date));
        add(out, "name", quoted(b.name));
        add(out, "description", quoted(b.description));
        add(out, "location", quoted(b.location));
        add(out, "ip", quoted(b.ip));
        add(out, "gw", quoted(b.gw));
        add(out, "nm", quoted(b.nm));
        add(out, "vlan", b.vlan);
        add(out, "extra", b.extra);
    }
    void operator()(const PonReport& r) const {
        add(out, "slot", r.slot);
        add(out, "pon", r.pon);
        if (!r.has_counters) return;
        std::string list;
        for (uint64_t c : r.counters) {
            if (!list.empty()) list += ',';
            list += std::to_string(c);
        }
        add(out, "counters", list);
    }
    void operator()(const OnuInfo& o) const {
        add(out, "slot", o.slot);
        add(out, "pon", o.pon);
        add(out, "onu_mac", mac_text(o.mac));
        add(out, "onu_no", o.onu_no);
        add(out, "code", quoted(o.code));
        add(out, "state", o.state);
        add(out, "onu_name", quoted(o.name));
    }
    void operator()(const OnuStatus& o) const {
        add(out, "slot", o.slot);
        add(out, "pon", o.pon);
        add(out, "onu_mac", mac_text(o.mac));
        add(out, "onu_no", o.onu_no);
        add(out, "state", o.state);
        add(out, "marker", o.marker);
        add(out, "onu_name", quoted(o.name));
    }
    void operator()(const ControlFrame&) const {}  // written with its ctrl code below
};

}  // namespace

// A bad CRC does not stop the decoding: the body is still filled, and crc_ok tells the caller how
// far to believe it.
Decoded decode_uplink(const uint8_t* frame, size_t length) {
    Decoded d = envelope(frame, length);
    const UplinkType* t = length >= 2 ? find_uplink(d.head) : nullptr;
    if (!t) return d;
    d.name = t->name;
    // Guards the parsers' fixed offsets. A frame of the wrong length keeps its type name but has
    // an empty body.
    if (length != t->length) return d;
    switch (t->type) {
    case 0xA001: d.body = slot_info(frame, d.pad_nonzero); break;
    case 0xA002: d.body = onu_info(frame, d.pad_nonzero, d.text_tail); break;
    case 0xA003: d.body = base_info(frame, d.pad_nonzero, d.text_tail); break;
    case 0xA004:
    case 0xA005: d.body = pon_report(frame, true, d.pad_nonzero); break;
    case 0xA006: d.body = onu_status(frame, d.pad_nonzero, d.text_tail); break;
    case 0xA009: d.body = pon_report(frame, false, d.pad_nonzero); break;
    }
    return d;
}

// No padding or text is examined here, so pad_nonzero and text_tail stay at -1 whatever the frame
// holds.
Decoded decode_header(const uint8_t* frame, size_t length) {
    Decoded d = envelope(frame, length);
    if (const UplinkType* t = length >= 2 ? find_uplink(d.head) : nullptr) d.name = t->name;
    return d;
}

Decoded decode_control(const uint8_t* frame, size_t length) {
    Decoded d = envelope(frame, length);
    uint8_t ctrl = static_cast<uint8_t>(d.head & 0xFF);
    d.name = ctrl_name(ctrl);
    // An unknown ctrl code keeps the envelope and the name, with an empty body.
    if (ctrl < kCtrlOlt || ctrl > kCtrlOnu) return d;
    // Fields that the frame does not reach read as zero, as the agent reads them.
    uint8_t p[kOltFrameLength] = {};
    // Leaves out the two CRC bytes so that they are not taken for fields. A 12-byte card command
    // copies offsets 0 to 9, which just reaches its opcode at 9.
    size_t body = length >= 2 ? length - 2 : 0;
    // A frame longer than the buffer is cut to fit it.
    std::memcpy(p, frame, std::min(body, sizeof p));
    ControlFrame c;
    // The same offset means different things by ctrl code: byte 8 is the opcode of an OLT command
    // but the card of the others, whose opcode follows at 9 or, after PON and MAC, at 16.
    if (ctrl == kCtrlOlt) {
        c.opcode = p[8];
        if (c.opcode >= 4 && c.opcode <= 6) {
            // has_text separates a command with an empty text from one that carries none.
            c.has_text = true;
            c.text = field_text(p + 9, c.opcode == 4 ? kOltNameWidth : kOltTextWidth);
        }
    } else if (ctrl == kCtrlCard) {
        c.card = p[8];
        c.opcode = p[9];
    } else {
        c.card = p[8];
        c.pon = p[9];
        c.onu_mac = mac_at(p + 10);
        c.opcode = p[16];
        if (c.opcode == 5) {
            c.has_text = true;
            c.text = field_text(p + 17, kOnuNameWidth);
        }
    }
    d.body = c;
    return d;
}

std::string summary(const Decoded& d) {
    char head[8];
    std::snprintf(head, sizeof head, "%04X", d.head);
    std::string out = head;
    out += ' ';
    out += d.name;
    add(out, "mac", mac_text(d.mac));
    add(out, "len", static_cast<unsigned>(d.length));
    add(out, "crc", d.crc_ok ? std::string("ok") : std::string("bad"));
    return out;
}

std::string fields(const Decoded& d) {
    std::string out;
    // Both values are printed on a mismatch. A frame too short to have a CRC shows 0000 for both.
    if (!d.crc_ok) {
        char buf[48];
        std::snprintf(buf, sizeof buf, " crc_calc=%04x crc_stored=%04x", d.crc_calc, d.crc_stored);
        out += buf;
    }
    std::visit(FieldWriter{out}, d.body);
    // Control fields are written here because which of them apply depends on the ctrl code in
    // d.head, which the visitor is not given. An OLT command prints no card; an ONU command prints
    // card, pon, onu_mac and then opcode.
    if (const auto* c = std::get_if<ControlFrame>(&d.body)) {
        uint8_t ctrl = static_cast<uint8_t>(d.head & 0xFF);
        if (ctrl != kCtrlOlt) add(out, "card", c->card);
        if (ctrl == kCtrlOnu) {
            add(out, "pon", c->pon);
            add(out, "onu_mac", mac_text(c->onu_mac));
        }
        add(out, "opcode", c->opcode);
        if (c->has_text) add(out, "text", quoted(c->text));
    }
    // For example, an 0xA002 frame with byte 14 set ends in " pad=nonzero@14".
    if (d.pad_nonzero >= 0) add(out, "pad", "nonzero@" + std::to_string(d.pad_nonzero));
    return out;
}

}  // namespace console
