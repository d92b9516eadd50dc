#include "agent/reports.h"

#include <cstdio>
#include <cstring>

#include "common/clock.h"

namespace {

constexpr size_t k_slot_block_at = 9;
constexpr size_t k_slot_block_len = 11;

// A cached text up to its terminator and never past its width; the rest of the field stays as
// frame_clear left it.
void put_text(uint8_t* dst, const char* src, size_t width) { std::memcpy(dst, src, strnlen(src, width)); }

void put_slot_block(uint8_t* block, const slot_info_t& slot) {
    char code[5];
    std::snprintf(code, sizeof code, "%04x", slot.card_code);
    block[0] = slot.card_status;
    std::memcpy(block + 1, code, 4);
    block[5] = slot.pon_count;
    block[8] = slot.pon_count;
}

void put_base_info(uint8_t* f, const sys_info_t& s) {
    put_text(f + 8, s.model_string, sizeof s.model_string);
    put_text(f + 40, s.app_version, sizeof s.app_version);
    put_text(f + 56, s.hw_version, sizeof s.hw_version);
    put_text(f + 72, s.serial_number, sizeof s.serial_number);
    // The server takes the date as 16 raw bytes: a longer text is cut without a terminator.
    std::memcpy(f + 104, s.date_text, 16);
    put_text(f + 120, s.name, sizeof s.name);
    put_text(f + 184, s.description, sizeof s.description);
    put_text(f + 248, s.location, sizeof s.location);
    put_text(f + 312, s.ip, sizeof s.ip);
    put_text(f + 332, s.gw, sizeof s.gw);
    put_text(f + 352, s.nm, sizeof s.nm);
    std::memcpy(f + 372, s.vlan_le, 2);
    put_be32(f + 436, s.extra_value());
}

// One frame per PON of each walked slot, 200 ms apart. Only the slot and PON bytes change, so
// the cleared buffer holds the zero counters of the body.
int send_per_pon(int fd, uint16_t type) {
    return report_step([&](const product_kind_t& kind) {
        for (int slot = 1; slot <= kind.pon_slots; ++slot) {
            const int pons = walked_pons(g_slot_info[slot - 1]);
            for (int pon = 1; pon <= pons; ++pon) {
                g_tx_buf[8] = static_cast<uint8_t>(slot);
                g_tx_buf[9] = static_cast<uint8_t>(pon);
                {
                    onu_guard onus;
                    if (report_send(fd, type) != 0) return -1;
                }
                appliance::sleep_ms(200);
            }
        }
        return 0;
    });
}

}  // namespace

int report_send(int fd, uint16_t type) {
    if (frame_send(fd, type, g_sys_info.mac, uplink_length(type)) == 0) return 0;
    std::puts("send fail\r");
    return -1;
}

int send_olt_slot_info(int fd) {
    return report_step([&](const product_kind_t& kind) {
        g_tx_buf[8] = kind.device_type;
        for (int n = 0; n < kind.slot_blocks; ++n) {
            put_slot_block(g_tx_buf + k_slot_block_at + k_slot_block_len * n, g_slot_info[n]);
        }
        return report_send(fd, olt_slot_info);
    });
}

int send_olt_base_info(int fd) {
    return report_step([&](const product_kind_t& kind) {
        if (kind.base_info) put_base_info(g_tx_buf, g_sys_info);
        return report_send(fd, olt_base_info);
    });
}

int send_olt_pon_statistic(int fd) { return send_per_pon(fd, olt_pon_statistic); }

int send_olt_ge_statistic(int fd) { return send_per_pon(fd, olt_ge_statistic); }

int send_olt_pon_report(int fd) { return send_per_pon(fd, olt_pon_report); }
