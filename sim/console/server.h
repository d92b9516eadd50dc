// The console program's event loop: the listening socket on port 1126, every accepted agent
// connection, commands from standard input and a script, timers, and the output (plain lines
// and the live view). One thread; epoll sleeps until a descriptor or a timer is due.
#pragma once

#include "sim/console/options.h"

namespace console {

// Runs until quit, a termination signal or the --run-for time; returns the exit status.
int run_console(const Options& options);

}  // namespace console
