// The sandbox root: with APPLIANCE_ROOT set to an absolute directory D, every fixed absolute path
// of the appliance (files, sockets, the key driver, the programs command lines name) is used as D
// followed by that path, and command lines run with PATH inside D. Unset or empty: paths are the
// appliance's own. The variable is read at every call, so a test may set it before it starts.
#pragma once

#include <string>
#include <string_view>

struct sockaddr_un;

namespace appliance {

// D, or "" when no sandbox is in force.
std::string sandbox_root();

// The path to use for one of the appliance's fixed paths. "/dev/null" always stays itself.
std::string sandbox_path(std::string_view fixed);

// The shell command line to run for one of the system's fixed command lines: every word that is
// an absolute path under /mnt, /etc, /tmp, /var, /bin, /sbin, /usr or /dev/smi_bus is placed
// under D, and PATH is set to D/bin:D/sbin:D/usr/bin:D/usr/sbin in front of it. Unchanged
// without a sandbox.
std::string sandbox_command(std::string_view line);

// Fills a Unix socket address with the mapped path. Returns 0, or -1 (with a message on stderr
// naming the path) when the mapped path does not fit into sun_path.
int sandbox_socket_address(std::string_view fixed, sockaddr_un& out);

}  // namespace appliance
