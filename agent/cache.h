// The agent's copy of the device: system information, the slot table and the ONU table, written
// only by slot_thread's poll passes and read by the reports and (through identity.h) the control
// handler. info_mutex guards g_sys_info and g_slot_info, onu_mutex g_onu_info (locks.h). A pass
// ends as soon as the link has, before its next request or after its current pause.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/channel.h"

constexpr int CACHE_SLOTS = 8;
constexpr int CACHE_PONS = 8;
constexpr int CACHE_ONUS = 128;
constexpr size_t ONU_ENTRY_SIZE = 60;  // one entry of a CmdOnuTab reply

// The CmdGetSysInfo payload stored byte for byte. Texts are zero-terminated within their width;
// vlan and extra_value are little-endian, read through the accessors.
struct sys_info_t {
    char product_code[32];
    char model_string[32];
    char app_version[16];
    char date_text[48];
    char name[64];
    char description[64];
    char location[64];
    uint8_t mac[6];
    uint8_t rsv_326[6];
    char ip[20];
    char gw[20];
    char nm[20];
    uint8_t vlan_le[2];
    uint8_t rsv_394[62];
    uint8_t pon;
    uint8_t ge;
    uint8_t rsv_458[32];
    uint8_t extra_value_le[4];
    uint8_t rsv_494[4];
    char hw_version[16];
    char serial_number[32];
    uint8_t rsv_546[16];

    uint16_t vlan() const { return get_le16(vlan_le); }
    uint32_t extra_value() const { return get_le32(extra_value_le); }
};
static_assert(sizeof(sys_info_t) == 562);
static_assert(offsetof(sys_info_t, model_string) == 32);
static_assert(offsetof(sys_info_t, app_version) == 64);
static_assert(offsetof(sys_info_t, date_text) == 80);
static_assert(offsetof(sys_info_t, name) == 128);
static_assert(offsetof(sys_info_t, description) == 192);
static_assert(offsetof(sys_info_t, location) == 256);
static_assert(offsetof(sys_info_t, mac) == 320);
static_assert(offsetof(sys_info_t, ip) == 332);
static_assert(offsetof(sys_info_t, gw) == 352);
static_assert(offsetof(sys_info_t, nm) == 372);
static_assert(offsetof(sys_info_t, vlan_le) == 392);
static_assert(offsetof(sys_info_t, pon) == 456);
static_assert(offsetof(sys_info_t, ge) == 457);
static_assert(offsetof(sys_info_t, extra_value_le) == 490);
static_assert(offsetof(sys_info_t, hw_version) == 498);
static_assert(offsetof(sys_info_t, serial_number) == 514);

// One line-card slot, host layout.
struct slot_info_t {
    uint8_t slot_no;
    uint8_t card_status;
    uint16_t aux_word;
    uint16_t card_code;
    uint8_t pon_count;  // uncapped; walkers cap it at CACHE_PONS
    uint8_t card_mac[6];
    char card_label[33];
    uint8_t card_flag;
};

// One ONU position; status 0 marks an empty position.
struct onu_info_t {
    uint8_t mac[6];
    uint8_t onu_no;
    char hex_code[4];  // "%04x" without a terminator
    uint8_t status;    // 1..4; 2 = the flag the ONU reports hand on
    char name[33];     // RY9000 only
};

extern sys_info_t g_sys_info;
extern slot_info_t g_slot_info[CACHE_SLOTS];
extern onu_info_t g_onu_info[CACHE_SLOTS][CACHE_PONS][CACHE_ONUS];

// The three get requests; each returns what send_message returns.
int cmd_getSysInfo(cmd_reply_t* rb);
int cmd_getOltInfo(uint8_t slot, cmd_reply_t* rb);
int cmd_getOnuTable(uint8_t slot, uint8_t pon, cmd_reply_t* rb);  // refuses slot > 7, pon > 4

// Readers of one reply into the cache. The caller holds the lock of the table written.
void cache_store_slot(slot_info_t* entry, const cmd_reply_t& reply);
void cache_store_onus(onu_info_t (&pon)[CACHE_ONUS], const cmd_reply_t& reply, bool with_names);

// One poll pass; always 0.
int update_slot_info();
