// appd_qn, the cloud agent: start-up in its fixed order, then the connection loop.
#include <cstdio>

#include "agent/agent_state.h"
#include "agent/channel.h"
#include "agent/link.h"
#include "agent/settings.h"
#include "common/daemonize.h"
#include "common/sandbox.h"

int main(int argc, char** argv) {
    if (appliance::sandbox_check() != 0) return 1;
    if (appliance::foreground_requested(argc, argv)) {
        debug_run.store(1);
        // Diagnostics show at once through a pipe, and stay in order with the handler's writes.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    } else {
        appliance::daemon(0, 0);
    }
    agent_log_open();
    agent_log("Version: %s,%s\n", "V1.01", "Release20210407");
    setup_signals();
    appliance::set_clock(&agent_clock());
    // The three locks exist already: they are initialised statically (locks.h).

    sockaddr_in server;
    load_server_endpoint(server);
    const int status = connection_loop(server);
    if (status != 0) return status;
    clear_sock();
    return 0;
}
