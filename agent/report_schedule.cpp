// The report cycle of one server connection: about 11 seconds of one-second pauses with the
// report steps between them, the rarer statistics keyed to a cycle counter that starts again
// with every connection.
#include <cstdint>
#include <cstdio>

#include "agent/agent_state.h"
#include "agent/reports.h"
#include "agent/threads.h"
#include "common/clock.h"

namespace {

// False, before sleeping, once the connection has ended.
bool pause_s(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (!g_link_running.load()) return false;
        appliance::sleep_s(1);
    }
    return true;
}

}  // namespace

void* send_thread(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    uint16_t cycle = 0;  // wraps to 0, which counts as a multiple of both periods
    while (g_link_running.load()) {
        ++cycle;
        send_olt_slot_info(fd);
        send_olt_base_info(fd);
        if (cycle % 10 == 0) send_olt_pon_statistic(fd);
        if (cycle % 12 == 0) send_olt_ge_statistic(fd);
        if (!pause_s(2)) break;
        send_olt_onu_info(fd);
        if (!pause_s(3)) break;
        send_olt_onu_status(fd);
        if (!pause_s(3)) break;
        send_olt_pon_report(fd);
        if (!pause_s(3)) break;
    }
    std::puts("send thread exit");
    return nullptr;
}
