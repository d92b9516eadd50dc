/*
 * Answers one request datagram from the device model. answer decodes the 7-byte header and picks a
 * handler by request type; the handler fills the reply body or changes the model, and answer puts
 * a 9-byte header with the return code in front. The handlers share model_, so a change made by a
 * set request shows in the next table or information reply. Reading has effects as well: card and
 * ONU table requests count down reboots and dying gasps, so time in the model passes by polls.
 * Each handler adds its details to the log line that answer has started.
 */
#include "sim/vold/olt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vold {

namespace {

constexpr size_t kSysInfoSize = 562;
constexpr size_t kOltInfoSize = 49;
constexpr size_t kOnuEntrySize = 60;
// Slot (1 byte), type, tag and length (2 each, low byte first). The reply header has the same 7
// bytes and then the 2-byte return code.
constexpr size_t kReqPayload = 7;
// The largest ONU table reply fits the client's 100 KiB and its 16-bit length field.
static_assert(9 + 3 + kOnuEntrySize * kOnusPerPon <= 102400 && 3 + kOnuEntrySize * kOnusPerPon <= 0xffff);

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A text into a zeroed field of `width` bytes, keeping a terminating zero...
void put_text(std::vector<uint8_t>& buf, size_t off, size_t width, const std::string& s) {
    std::memcpy(buf.data() + off, s.data(), std::min(s.size(), width - 1));
}

// ...or filling it: description and location are read at their full width.
void put_full(std::vector<uint8_t>& buf, size_t off, size_t width, const std::string& s) {
    std::memcpy(buf.data() + off, s.data(), std::min(s.size(), width));
}

// A text field of a set request: at most `width` bytes, up to the first zero.
std::string take_text(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// True means the request is to be refused; the log then says why.
bool too_short(size_t n, size_t need, std::string& log) {
    if (n >= need) return false;
    log += " short";
    return true;
}

// Appended rather than "\"" + ...: GCC 12's -Wrestrict misreads that at -O3.
std::string quoted(const std::string& s) {
    std::string q(1, '"');
    q += printable(s);
    q += '"';
    return q;
}

const char* action_name(uint8_t a) {
    switch (a) {
    case act_rename: return "rename";
    case act_reboot: return "reboot";
    case act_enable: return "enable";
    case act_disable: return "disable";
    case act_factory: return "factory";
    default: return "unknown";
    }
}

}  // namespace

std::vector<uint8_t> olt::answer(const uint8_t* req, size_t n, std::string& log) {
    // A short request reads as zero beyond what arrived.
    uint8_t head[kReqPayload] = {};
    std::memcpy(head, req, std::min(n, sizeof head));
    const uint8_t slot = head[0];
    const uint16_t type = le16(head + 1);
    const uint16_t tag = le16(head + 3);
    const uint16_t len = le16(head + 5);
    const uint8_t* payload = req + std::min(n, kReqPayload);
    // The payload is the smaller of what the header claims and what arrived. Of a 20-byte
    // datagram, a length of 5 gives 5 bytes and a length of 100 gives the 13 after the header.
    const size_t payload_n = n > kReqPayload ? std::min<size_t>(len, n - kReqPayload) : 0;

    char line[96];
    std::snprintf(line, sizeof line, "req type=%u slot=%u len=%u tag=%u", type, slot, len, tag);
    // This replaces whatever the log held, so it has to come before the handlers, which append.
    log = line;

    std::vector<uint8_t> body;
    uint16_t ret = ret_ok;
    switch (type) {
    case req_sys_info: sys_info(body); break;
    case req_olt_info:
        if (slot < kSlots) olt_info(slot, body);
        else ret = ret_not_supported;
        break;
    case req_onu_table:
        // A request without a payload asks for PON 0.
        ret = onu_table(slot, payload_n ? payload[0] : 0, body, log);
        break;
    case req_set_sys_property: ret = set_sys_property(payload, payload_n, log); break;
    case req_set_olt: ret = set_olt(slot, payload, payload_n, log); break;
    case req_set_onu_by_mac: ret = set_onu(slot, payload, payload_n, log); break;
    default: ret = ret_not_supported; break;
    }
    if (ret != ret_ok) log += " ret=not-supported";

    // A refused request has an empty body, since handlers that refuse do not touch it; its reply
    // is the 9 header bytes alone.
    std::vector<uint8_t> reply(9 + body.size());
    reply[0] = slot;
    put_le16(&reply[1], type);
    put_le16(&reply[3], tag);
    put_le16(&reply[5], static_cast<uint16_t>(body.size()));
    put_le16(&reply[7], ret);
    std::copy(body.begin(), body.end(), reply.begin() + 9);
    return reply;
}

void olt::sys_info(std::vector<uint8_t>& b) const {
    const model& m = model_;
    // Zeroing the whole body gives the texts their terminating zeros and sets every byte not
    // written below to zero.
    b.assign(kSysInfoSize, 0);
    put_text(b, 0, 32, m.product_code);
    put_text(b, 32, 32, m.model_string);
    put_text(b, 64, 16, m.app_version);
    put_text(b, 80, 48, m.date_text);
    put_text(b, 128, 64, m.name);
    put_full(b, 192, 64, m.description);
    put_full(b, 256, 64, m.location);
    std::copy(m.mac.begin(), m.mac.end(), b.begin() + 320);
    put_text(b, 332, 20, m.ip);
    put_text(b, 352, 20, m.gw);
    put_text(b, 372, 20, m.nm);
    put_le16(&b[392], m.vlan);
    b[456] = m.pon;
    b[457] = m.ge;
    // Low byte first: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[490 + i] = static_cast<uint8_t>(m.extra_value >> (8 * i));
    put_text(b, 498, 16, m.hw_version);
    put_text(b, 514, 32, m.serial_number);
}

void olt::olt_info(uint8_t slot, std::vector<uint8_t>& b) {
    card& c = model_.cards[slot];
    b.assign(kOltInfoSize, 0);
    // The request counts slots from 0, the reply from 1.
    b[0] = static_cast<uint8_t>(slot + 1);
    if (c.removed) return;  // an empty slot: nothing but its number
    b[1] = c.status;
    put_le16(&b[2], c.aux);
    put_le16(&b[4], c.code);
    std::copy(c.mac.begin(), c.mac.end(), b.begin() + 8);
    b[14] = c.pons;
    put_text(b, 15, 33, c.label);
    b[48] = c.flag;
    // Counted after the status is written, so a card with 2 polls left shows rebooting twice and
    // is up in the third reply. A card that is rebooting with a count of 0 stays so until
    // something else changes it.
    if (c.status == card_rebooting && c.reboot_polls > 0 && --c.reboot_polls == 0) c.status = card_up;
}

uint16_t olt::onu_table(uint8_t slot, uint8_t pon, std::vector<uint8_t>& b, std::string& log) {
    log += " pon=" + std::to_string(pon);
    if (slot >= kSlots || pon >= kPons) return ret_not_supported;
    card& c = model_.cards[slot];
    // A card that is not up has no ONUs registered.
    std::vector<onu>* list = c.status == card_up && pon < c.pons ? &c.onus[pon] : nullptr;
    const size_t count = list ? list->size() : 0;
    // One byte for the PON, 60 for each ONU and two at the end: entry 2 starts at byte 121, and a
    // full PON of 128 makes 7683 bytes.
    b.assign(3 + kOnuEntrySize * count, 0);
    b[0] = pon;
    for (size_t k = 0; k < count; ++k) {
        onu& o = (*list)[k];
        uint8_t* e = &b[1 + k * kOnuEntrySize];
        put_le16(e, static_cast<uint16_t>(k));
        std::copy(o.mac.begin(), o.mac.end(), e + 2);
        switch (o.state) {
        case onu_state::online: e[8] = 0x01; break;
        case onu_state::offline: e[8] = 0x02; break;
        case onu_state::dying: e[8] = 0x03; break;
        // Byte 8 is the same as for an online ONU; only byte 9 tells a rejected one apart.
        case onu_state::rejected: e[8] = 0x01; e[9] = 1; break;
        }
        e[10] = pon;
        // The number goes out one higher than the model holds it, and the code high byte first,
        // unlike the other two-byte fields: 0x1234 becomes 12 34.
        e[11] = static_cast<uint8_t>(o.no + 1);
        e[15] = static_cast<uint8_t>(o.code >> 8);
        e[16] = static_cast<uint8_t>(o.code);
        std::memcpy(e + 17, o.name.data(), std::min<size_t>(o.name.size(), 32));
        // Shown offline in exactly reboot_polls tables, then back; dying in dying_polls, then offline.
        if (o.offline_polls > 0 && --o.offline_polls == 0) o.state = onu_state::online;
        if (o.dying_polls > 0 && --o.dying_polls == 0) o.state = onu_state::offline;
    }
    log += " onus=" + std::to_string(count);
    return ret_ok;
}

// Payload: two zero bytes, then name (32), description (64), location (64).
uint16_t olt::set_sys_property(const uint8_t* p, size_t n, std::string& log) {
    // 2 + 32 + 64 + 64 bytes. All three texts are replaced together, so an empty one clears the
    // old value.
    if (too_short(n, 162, log)) return ret_not_supported;
    model_.name = take_text(p + 2, 32);
    model_.description = take_text(p + 34, 64);
    model_.location = take_text(p + 98, 64);
    log += " name=" + quoted(model_.name) + " description=" + quoted(model_.description) +
           " location=" + quoted(model_.location);
    return ret_ok;
}

// Payload: two zero bytes, then name (33), action, reserved.
uint16_t olt::set_olt(uint8_t slot, const uint8_t* p, size_t n, std::string& log) {
    // 2 + 33 + 1 + 1 bytes, which puts the action at 2 + 33 = 35.
    if (too_short(n, 37, log)) return ret_not_supported;
    const uint8_t a = p[35];
    log += std::string(" action=") + std::to_string(a) + " (" + action_name(a) + ")";
    // Checked after the action is logged, so a refused request still shows what it asked for.
    if (slot >= kSlots || model_.cards[slot].status == card_empty) return ret_not_supported;
    card& c = model_.cards[slot];
    switch (a) {
    // Enable and disable also drop the polls left from a reboot. Rename and factory are not
    // accepted for a card and end in the default.
    case act_enable: c.status = card_up; c.reboot_polls = 0; break;
    case act_disable: c.status = card_disabled; c.reboot_polls = 0; break;
    case act_reboot:
        c.status = card_rebooting;
        c.reboot_polls = reboot_polls_;
        break;
    default: return ret_not_supported;
    }
    return ret_ok;
}

// Payload: two zero bytes, PON index, ONU MAC (6), then name (33), action, reserved.
uint16_t olt::set_onu(uint8_t slot, const uint8_t* p, size_t n, std::string& log) {
    // 2 + 1 + 6 + 33 + 1 + 1 bytes: the name starts at 9 and the action is at 9 + 33 = 42.
    if (too_short(n, 44, log)) return ret_not_supported;
    const uint8_t pon = p[2];
    std::array<uint8_t, 6> mac;
    std::copy(p + 3, p + 9, mac.begin());
    const uint8_t a = p[42];
    const std::string name = take_text(p + 9, 32);
    log += " pon=" + std::to_string(pon) + " mac=" + mac_text(mac) + " action=" +
           std::to_string(a) + " (" + action_name(a) + ")";
    if (a == act_rename) log += " name=" + quoted(name);
    if (slot >= kSlots || pon >= kPons) return ret_not_supported;
    auto& list = model_.cards[slot].onus[pon];
    // Searches the model's list whatever the card's status; if two ONUs on the PON share a MAC,
    // only the first is changed.
    auto it = std::find_if(list.begin(), list.end(), [&](const onu& o) { return o.mac == mac; });
    if (it == list.end()) {
        log += " no-such-onu";
        return ret_not_supported;
    }
    switch (a) {
    case act_rename: it->name = name; break;
    // A rename leaves factory_name alone, so the first name can come back here. The reboot
    // follows, but on a cut fibre only the name changes.
    case act_factory: it->name = it->factory_name; [[fallthrough]];
    case act_reboot:
        if (model_.cards[slot].cut[pon]) break;  // no light on the fibre: it stays down
        // An old dying countdown would go on beside the new one: with 5 polls left and a reboot of
        // 3, the ONU would come online after the third table and drop offline again after the
        // fifth.
        it->dying_polls = 0;
        it->state = onu_state::offline;
        it->offline_polls = reboot_polls_;
        break;
    default: return ret_not_supported;
    }
    return ret_ok;
}

}  // namespace vold
