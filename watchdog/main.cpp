// svcguard: checks the SNMP agent and web server programs, then keeps them (and, when enabled,
// the cloud agent) running.
#include <cstdio>

#include "common/sandbox.h"
#include "watchdog/supervisor.h"

int main(int argc, char** argv) {
    if (appliance::sandbox_check() != 0) return 1;
    // Line by line, so that each message lands before the output of the command that follows it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    svcguard_start(argc, argv);
    for (;;) svcguard_cycle();
}
