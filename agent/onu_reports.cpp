#include <cstdio>
#include <cstring>

#include "agent/reports.h"
#include "common/clock.h"

namespace {

// The cached name, or the MAC as text when the daemon gave none (single-board models never do).
void put_onu_name(char (&dst)[kOnuNameLen], const onu_info_t& onu) {
    if (onu.name[0] != 0) {
        std::memcpy(dst, onu.name, kOnuNameLen);
        return;
    }
    std::snprintf(dst, kOnuNameLen, "%02X:%02X:%02X:%02X:%02X:%02X", onu.mac[0], onu.mac[1], onu.mac[2],
                  onu.mac[3], onu.mac[4], onu.mac[5]);
}

uint8_t state_flag(const onu_info_t& onu) { return onu.status == 2 ? 1 : 0; }

void put_onu_info(olt_onu_info_t& f, int slot, int pon, const onu_info_t& onu) {
    std::memcpy(f.mac, onu.mac, sizeof f.mac);
    f.slot = static_cast<uint8_t>(slot);
    f.pon = static_cast<uint8_t>(pon);
    f.onu_no = onu.onu_no;
    std::memcpy(f.hex_code, onu.hex_code, sizeof f.hex_code);
    f.state = state_flag(onu);
    put_onu_name(f.name, onu);
}

void put_onu_status(olt_onu_status_t& f, int slot, int pon, const onu_info_t& onu) {
    f.slot = static_cast<uint8_t>(slot);
    f.pon = static_cast<uint8_t>(pon);
    std::memcpy(f.mac, onu.mac, sizeof f.mac);
    f.state = state_flag(onu);
    f.marker = 1;
    f.onu_no = onu.onu_no;
    put_onu_name(f.name, onu);
}

// One frame per occupied position, 20 ms apart, onu_mutex held over the walk of each PON so the
// poller never rewrites a PON half reported; 200 ms after each PON, with or without ONUs.
// Every PON walk of a slot covers that slot's own ports, on both product families.
template <class Record>
int send_onus(int fd, uint16_t type, void (*put)(Record&, int, int, const onu_info_t&)) {
    return report_step([&](const product_kind_t& kind) {
        for (int slot = 1; slot <= kind.pon_slots; ++slot) {
            const int pons = walked_pons(g_slot_info[slot - 1]);
            for (int pon = 1; pon <= pons; ++pon) {
                if (!report_step_goes_on()) return -1;  // empty PONs have pauses but no frame
                {
                    onu_guard onus;
                    for (const onu_info_t& onu : g_onu_info[slot - 1][pon - 1]) {
                        if (onu.status == 0) continue;
                        Record frame{};
                        put(frame, slot, pon, onu);
                        if (report_send(fd, type, frame) != 0) return -1;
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
