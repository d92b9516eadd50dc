// svcguard: checks the SNMP agent and web server programs, then keeps them (and, when enabled,
// the cloud agent) running.
#include <cstdio>

#include "common/broken_output.h"
#include "common/sandbox.h"
#include "watchdog/supervisor.h"

int main(int argc, char** argv) {
    if (appliance::sandbox_check() != 0) return 1;
    // Line by line, so that each message lands before the output of the command that follows it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Started in the foreground under a pager or log collector that goes away, it lives on.
    appliance::survive_broken_output();
    svcguard_start(argc, argv);
    for (;;) svcguard_cycle();
}
