// What the product code of the cached system information decides, in one table: the device type
// and the parts of the reports that a family fills, which slots have PON ports whose ONU tables
// the poller fetches and the reports walk, and whether ONU names come with them; and the cap of
// eight PON ports per slot (the width of the ONU table). No state; callers hold info_mutex.
#pragma once

#include <cstdint>

#include "agent/cache.h"

struct product_kind_t {
    const char* code;
    uint8_t device_type;  // byte 8 of 0xA001
    int slot_blocks;      // slot blocks filled in 0xA001: 8, 1 or 0
    bool base_info;       // 0xA003 body filled, else all zero
    int pon_slots;        // slots (from the first) with ONU tables: 8, 1 or 0
    bool onu_names;       // the ONU tables carry names
};

// The entry whose code equals the whole of `product_code`; device type 0 and nothing filled
// for any other text.
const product_kind_t& product_kind(const sys_info_t& info);

// The PON ports walked in a slot: its own pon_count, at most the eight the ONU table holds.
inline int walked_pons(const slot_info_t& slot) {
    return slot.pon_count < CACHE_PONS ? slot.pon_count : CACHE_PONS;
}
