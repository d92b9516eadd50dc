#include "agent/cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/identity.h"
#include "agent/products.h"
#include "agent/threads.h"
#include "common/clock.h"

sys_info_t g_sys_info;
slot_info_t g_slot_info[CACHE_SLOTS];
onu_info_t g_onu_info[CACHE_SLOTS][CACHE_PONS][CACHE_ONUS];

namespace {

// Pacing of a pass, so that the poller never floods the daemon.
constexpr uint64_t kAfterSlotUs = 200000;
constexpr uint64_t kAfterOnuTableUs = 400000;
constexpr int kPassGapSeconds = 6;

constexpr size_t kSlotPayload = CMD_RESP_PAYLOAD;  // slot payload byte n is reply byte 9 + n
constexpr size_t kFirstOnuEntry = 10;

// The poller's request record: only slot_thread sends get requests.
cmdlinerw_t g_get_req;

int get_request(uint8_t slot, CmdDataType type, uint16_t len, const uint8_t* payload,
                cmd_reply_t* rb) {
    uint8_t* p = cmd_request_init(&g_get_req, slot, type, len);
    if (len) std::memcpy(p, payload, len);
    return send_message(&g_get_req, sizeof g_get_req, CMD_WAIT_S, rb);
}

// The link's end ends the pass: looked at before every request and around every pause, so that
// a pass against a daemon gone silent never keeps a dead link (or a stopping agent) waiting for
// its remaining requests.
bool link_up() { return g_link_running.load() != 0; }

// False, without pausing or after the pause, once the link has ended.
bool pass_pause_us(uint64_t us) {
    if (!link_up()) return false;
    appliance::sleep_us(us);
    return link_up();
}

// False once the link has ended: nothing sent, or no pause after the request.
bool fetch_onu_table(uint8_t slot, uint8_t pon, bool with_names) {
    if (!link_up()) return false;
    cmd_reply_t reply;
    if (cmd_getOnuTable(slot, pon, &reply) != 0) {
        std::fputs("cmd_getOnuTable: failed\r\n", stdout);
        std::fflush(stdout);
    } else {
        onu_guard onus;
        cache_store_onus(g_onu_info[slot][pon], reply, with_names);
    }
    return pass_pause_us(kAfterOnuTableUs);
}

}  // namespace

int cmd_getSysInfo(cmd_reply_t* rb) { return get_request(0, CmdGetSysInfo, 0, nullptr, rb); }

int cmd_getOltInfo(uint8_t slot, cmd_reply_t* rb) {
    return get_request(slot, CmdOltInfo, 0, nullptr, rb);
}

int cmd_getOnuTable(uint8_t slot, uint8_t pon, cmd_reply_t* rb) {
    if (slot > 7 || pon > 4) {
        if (debug_run.load(std::memory_order_relaxed)) {
            std::printf("%s: slot %d or pon %d value invalid\n", "cmd_getOnuTable", slot, pon);
            std::fflush(stdout);
        }
        return -1;
    }
    return get_request(slot, CmdOnuTab, 1, &pon, rb);
}

void cache_store_slot(slot_info_t* e, const cmd_reply_t& r) {
    const size_t p = kSlotPayload;
    e->slot_no = r.at(p + 0);
    e->card_status = r.at(p + 1);
    e->aux_word = r.le16(p + 2);
    e->card_code = r.le16(p + 4);
    r.copy(p + 8, e->card_mac, sizeof e->card_mac);
    e->pon_count = r.at(p + 14);
    r.copy(p + 15, e->card_label, sizeof e->card_label);
    e->card_label[32] = 0;  // payload byte 47 is cut off: at most 32 characters
    e->card_flag = r.at(p + 48);
}

void cache_store_onus(onu_info_t (&pon)[CACHE_ONUS], const cmd_reply_t& r, bool with_names) {
    std::memset(pon, 0, sizeof pon);
    const unsigned len = r.le16(5);
    size_t n = len < 3 ? 0 : std::min<size_t>((len - 3) / ONU_ENTRY_SIZE, CACHE_ONUS);
    // Entries that start past the received datagram would turn into ONUs made of zero bytes.
    const size_t received = r.size() > kFirstOnuEntry
                                ? (r.size() - kFirstOnuEntry + ONU_ENTRY_SIZE - 1) / ONU_ENTRY_SIZE
                                : 0;
    n = std::min(n, received);
    for (size_t k = 0; k < n; ++k) {
        const size_t e = kFirstOnuEntry + k * ONU_ENTRY_SIZE;
        onu_info_t& o = pon[k];
        r.copy(e + 2, o.mac, sizeof o.mac);
        const uint8_t no = r.at(e + 11);
        o.onu_no = no >= 2 ? static_cast<uint8_t>(no - 1) : 1;
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04x", r.at(e + 15) * 256 + r.at(e + 16));
        std::memcpy(o.hex_code, hex, sizeof o.hex_code);
        const unsigned low = r.at(e + 8) & 0x0f;
        if (r.at(e + 9) == 1) o.status = 4;
        else if (low == 1) o.status = 2;
        else if (low == 3) o.status = 3;
        else o.status = 1;
        if (with_names) r.copy(e + 17, o.name, sizeof o.name);
    }
}

int update_slot_info() {
    if (!link_up()) return 0;
    {
        cmd_reply_t reply;
        const uint64_t mark = identity_request_mark();
        if (cmd_getSysInfo(&reply) != 0) {
            g_sysinfo_valid.store(0);
            return 0;
        }
        info_guard info;
        reply.copy(CMD_RESP_PAYLOAD, &g_sys_info, sizeof g_sys_info);
        identity_update(g_sys_info, mark);
    }
    g_sysinfo_valid.store(1);

    // Only this thread writes the record, so reading it unlocked here is safe.
    if (debug_run.load(std::memory_order_relaxed)) {
        const sys_info_t& s = g_sys_info;
        std::printf("%s: %02X:%02X:%02X:%02X:%02X:%02X ip=%.*s,nm=%.*s,gw=%.*s,vlan=%u,"
                    "product_code=%.*s,model_string=%.*s,app_version=%.*s,name=%.*s,"
                    "location=%.*s, pon=%d, ge=%d\n",
                    "update_slot_info", s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4],
                    s.mac[5], int(sizeof s.ip), s.ip, int(sizeof s.nm), s.nm, int(sizeof s.gw),
                    s.gw, unsigned(s.vlan()), int(sizeof s.product_code), s.product_code,
                    int(sizeof s.model_string), s.model_string, int(sizeof s.app_version),
                    s.app_version, int(sizeof s.name), s.name, int(sizeof s.location),
                    s.location, s.pon, s.ge);
        std::fflush(stdout);
    }

    if (!link_up()) return 0;
    for (int slot = 0; slot < CACHE_SLOTS; ++slot) {
        {
            // Held across the request so that no report sees a half-written entry.
            info_guard info;
            g_slot_info[slot].slot_no = static_cast<uint8_t>(slot + 1);
            cmd_reply_t reply;
            if (cmd_getOltInfo(static_cast<uint8_t>(slot), &reply) == 0)
                cache_store_slot(&g_slot_info[slot], reply);
        }
        if (!pass_pause_us(kAfterSlotUs)) return 0;
    }

    // Only this thread writes the record and the slot table, so reading them unlocked is safe.
    const product_kind_t& kind = product_kind(g_sys_info);
    for (int slot = 0; slot < kind.pon_slots; ++slot)
        for (int pon = 0; pon < walked_pons(g_slot_info[slot]); ++pon)
            if (!fetch_onu_table(static_cast<uint8_t>(slot), static_cast<uint8_t>(pon), kind.onu_names))
                return 0;
    return 0;
}

void* slot_thread(void*) {
    while (link_up()) {
        update_slot_info();
        for (int i = 0; i < kPassGapSeconds && link_up(); ++i) appliance::sleep_s(1);
    }
    std::puts("slot thread exit");
    std::fflush(stdout);
    return nullptr;
}
