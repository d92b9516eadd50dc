// The appliances the program stands in for, each an endpoint: its bound daemon socket (and a
// second, foreign one), its device and its switches. Opened alone on the sandbox's
// /tmp/cmd_daemon, or for a fleet from a --serve list (one appliance root and model a line),
// all in one process. Single-threaded, like the loop that serves them.
#pragma once

#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "sim/vold/junk.h"
#include "sim/vold/olt.h"
#include "sim/vold/options.h"

namespace vold {

struct endpoint {
    std::string prefix;  // "" alone, "[N] " in a fleet, before each log line
    sockaddr_un own{}, foreign_addr{};
    appliance::unique_fd sock, foreign;
    std::unique_ptr<olt> device;
    switches sw;
    reply_junk junk{0};  // drawn from the junk seed and the device's MAC
};

// The endpoints the options name, bound: 0, or the exit status (1: unreadable model or list,
// failed bind; 2: a bad list) after a line on standard error.
int open_endpoints(const options& o, std::vector<endpoint>& out);

// Removes the endpoints' socket paths.
void close_endpoints(std::vector<endpoint>& eps);

}  // namespace vold
