#include <cstdio>
#include <cstring>

#include "agent/reports.h"
#include "common/clock.h"

namespace {

constexpr size_t k_name_len = 33;

// The cached name, or the MAC as text when the daemon gave none (single-board models never do).
// Always all 33 bytes, so that no byte of the previous ONU's name stays in the reused buffer.
void put_onu_name(uint8_t* dst, const onu_info_t& onu) {
    if (onu.name[0] != 0) {
        std::memcpy(dst, onu.name, k_name_len);
        return;
    }
    char mac_text[k_name_len] = {};
    std::snprintf(mac_text, sizeof mac_text, "%02X:%02X:%02X:%02X:%02X:%02X", onu.mac[0], onu.mac[1],
                  onu.mac[2], onu.mac[3], onu.mac[4], onu.mac[5]);
    std::memcpy(dst, mac_text, k_name_len);
}

uint8_t state_flag(const onu_info_t& onu) { return onu.status == 2 ? 1 : 0; }

void put_onu_info(uint8_t* f, int slot, int pon, const onu_info_t& onu) {
    std::memcpy(f + 8, onu.mac, 6);
    f[15] = static_cast<uint8_t>(slot);
    f[16] = static_cast<uint8_t>(pon);
    f[17] = onu.onu_no;
    std::memcpy(f + 42, onu.hex_code, 4);
    f[46] = state_flag(onu);
    put_onu_name(f + 47, onu);
}

void put_onu_status(uint8_t* f, int slot, int pon, const onu_info_t& onu) {
    f[8] = static_cast<uint8_t>(slot);
    f[9] = static_cast<uint8_t>(pon);
    std::memcpy(f + 10, onu.mac, 6);
    f[16] = state_flag(onu);
    f[17] = 1;
    f[20] = onu.onu_no;
    put_onu_name(f + 24, onu);
}

// One frame per occupied position, 20 ms apart, onu_mutex held over the walk of each PON so the
// poller never rewrites a PON half reported; 200 ms after each PON, with or without ONUs.
// Every PON walk of a slot covers that slot's own ports, on both product families.
template <class Put>
int send_onus(int fd, uint16_t type, Put put) {
    return report_step([&](const product_kind_t& kind) {
        for (int slot = 1; slot <= kind.pon_slots; ++slot) {
            const int pons = walked_pons(g_slot_info[slot - 1]);
            for (int pon = 1; pon <= pons; ++pon) {
                {
                    onu_guard onus;
                    for (const onu_info_t& onu : g_onu_info[slot - 1][pon - 1]) {
                        if (onu.status == 0) continue;
                        put(g_tx_buf, slot, pon, onu);
                        if (report_send(fd, type) != 0) return -1;
                        appliance::sleep_ms(20);
                    }
                }
                appliance::sleep_ms(200);
            }
        }
        return 0;
    });
}

}  // namespace

int send_olt_onu_info(int fd) { return send_onus(fd, olt_onu_info, put_onu_info); }

int send_olt_onu_status(int fd) { return send_onus(fd, olt_onu_status, put_onu_status); }
