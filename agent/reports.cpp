/*
 * Builds the device, slot and per-PON frames from the cache. Each step runs inside report_step,
 * whose product entry decides how much is filled or walked. The record then passes through the
 * templated report_send into g_tx_buf and on to the plain one, where a failure ends the step.
 */
#include "agent/reports.h"

#include <cstdio>
#include <cstring>

#include "common/clock.h"

namespace {

// A cached text up to its terminator and never past its width; the rest of the field stays zero.
template <size_t N>
void put_text(char (&dst)[N], const char (&src)[N]) {
    // Writes no padding: the rest is zero only because the caller's record starts as `frame{}`. A
    // source without a terminator fills all N bytes and goes out unterminated.
    std::memcpy(dst, src, strnlen(src, N));
}

void put_slot_block(slot_block_t& block, const slot_info_t& slot) {
    // Room for four hex digits and the terminator, of which only the digits go out: 0x1a becomes
    // 001a.
    char code[5];
    std::snprintf(code, sizeof code, "%04x", slot.card_code);
    block.card_status = slot.card_status;
    std::memcpy(block.card_code, code, sizeof block.card_code);
    block.pon_count = slot.pon_count;
    block.pon_count_again = slot.pon_count;
}

void put_base_info(olt_base_info_t& f, const sys_info_t& s) {
    put_text(f.model_string, s.model_string);
    put_text(f.app_version, s.app_version);
    put_text(f.hw_version, s.hw_version);
    put_text(f.serial_number, s.serial_number);
    // The server takes the date as 16 raw bytes: a longer text is cut without a terminator.
    std::memcpy(f.date, s.date_text, sizeof f.date);
    put_text(f.name, s.name);
    put_text(f.description, s.description);
    put_text(f.location, s.location);
    put_text(f.ip, s.ip);
    put_text(f.gw, s.gw);
    put_text(f.nm, s.nm);
    std::memcpy(f.vlan, s.vlan_le, sizeof f.vlan);
    put_be32(f.extra_value, s.extra_value());
}

// One frame per PON of each walked slot, 200 ms apart; only the slot and PON bytes are set.
template <class Record>
int send_per_pon(int fd, uint16_t type) {
    return report_step([&](const product_kind_t& kind) {
        Record frame{};
        for (int slot = 1; slot <= kind.pon_slots; ++slot) {
            const int pons = walked_pons(g_slot_info[slot - 1]);
            for (int pon = 1; pon <= pons; ++pon) {
                frame.slot = static_cast<uint8_t>(slot);
                frame.pon = static_cast<uint8_t>(pon);
                {
                    // The guard ends before the pause, so onu_mutex is free during it; info_mutex
                    // stays held for the whole walk, at least 12.8 s for 8 slots of 8 PONs (64
                    // pauses of 200 ms).
                    onu_guard onus;
                    if (report_send(fd, type, frame) != 0) return -1;
                }
                appliance::sleep_ms(200);
            }
        }
        return 0;
    });
}

}  // namespace

int report_send(int fd, uint16_t type) {
    if (!report_step_goes_on()) return -1;
    // The MAC is read from the cache, so the caller must hold info_mutex, as report_step does.
    if (frame_send(fd, type, g_sys_info.mac, uplink_length(type)) == 0) return 0;
    std::puts("send fail\r");
    return -1;
}

int send_olt_slot_info(int fd) {
    return report_step([&](const product_kind_t& kind) {
        olt_slot_info_t frame{};
        frame.device_type = kind.device_type;
        // With 0 blocks the frame still goes out at full length, carrying the device type and
        // zeros.
        for (int n = 0; n < kind.slot_blocks; ++n) put_slot_block(frame.slots[n], g_slot_info[n]);
        return report_send(fd, olt_slot_info, frame);
    });
}

int send_olt_base_info(int fd) {
    return report_step([&](const product_kind_t& kind) {
        olt_base_info_t frame{};
        if (kind.base_info) put_base_info(frame, g_sys_info);
        return report_send(fd, olt_base_info, frame);
    });
}

int send_olt_pon_statistic(int fd) { return send_per_pon<olt_pon_statistic_t>(fd, olt_pon_statistic); }

int send_olt_ge_statistic(int fd) { return send_per_pon<olt_pon_statistic_t>(fd, olt_ge_statistic); }

int send_olt_pon_report(int fd) { return send_per_pon<olt_pon_report_t>(fd, olt_pon_report); }
