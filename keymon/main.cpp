// keymond: the reset-key monitor. Wires start-up, the driver and the main loop together.
#include <cstdio>

#include "common/daemonize.h"
#include "common/broken_output.h"
#include "common/sandbox.h"
#include "keymon/monitor.h"
#include "keymon/restore.h"

int main(int argc, char** argv) {
    if (appliance::sandbox_check() != 0) return 1;
    // Every message is one line; line buffering keeps them in order with the commands' output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Started in the foreground under a pager or log collector that goes away, it lives on.
    appliance::survive_broken_output();
    key_monitor_t monitor;
    if (!appliance::foreground_requested(argc, argv)) appliance::daemon(0, 0);
    settle_after_power_cut();
    monitor.fd = open_driver();
    if (monitor.fd < 0) return 255;
    return run_monitor(monitor);
}
