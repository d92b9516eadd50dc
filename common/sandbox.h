// The sandbox root: with APPLIANCE_ROOT set to an absolute directory D, every fixed absolute path
// of the appliance (files, sockets, the key driver, the system log socket, the programs command
// lines name) is used as D followed by that path, and command lines run with PATH inside D.
// Unset or empty: paths are the appliance's own. The variable is read at every call, so a test
// may set it before it starts.
//
// A root is accepted only when it is absolute, has no ".." component and is made of
// [A-Za-z0-9._/-]; trailing slashes are trimmed, so "/" (or "//") trims to nothing and means the
// appliance's own paths, as an unset root does. Each program calls sandbox_check() first, before
// any command runs: a relative root would resolve from "/" once the program has detached.
#pragma once

#include <string>
#include <string_view>

struct sockaddr_un;

namespace appliance {

// Checks one value of APPLIANCE_ROOT (nullptr = unset). True when accepted, with `root` set to
// the value without its trailing slashes ("" for no sandbox).
bool sandbox_root_accepted(const char* value, std::string& root);

// Called first by each program: 0 when APPLIANCE_ROOT is unset or accepted; otherwise prints a
// line naming APPLIANCE_ROOT on standard error and returns -1 (the program then ends with 1).
int sandbox_check();

// D, or "" when no sandbox is in force. A refused root never maps anything: the process prints
// sandbox_check()'s line and ends with status 1 (only code that skipped the check gets there).
std::string sandbox_root();

// The path to use for one of the appliance's fixed paths. "/dev/null" always stays itself.
std::string sandbox_path(std::string_view fixed);

// The shell command line to run for one of the system's fixed command lines: every word that is
// an absolute path under /mnt, /etc, /tmp, /var, /bin, /sbin, /usr or /dev/smi_bus is placed
// under D (D single-quoted where the line itself does not quote), and PATH is set to
// D/bin:D/sbin:D/usr/bin:D/usr/sbin in front of it. Unchanged without a sandbox.
std::string sandbox_command(std::string_view line);

// Fills a Unix socket address with the mapped path. Returns 0, or -1 (with a message on stderr
// naming the path) when the mapped path does not fit into sun_path.
int sandbox_socket_address(std::string_view fixed, sockaddr_un& out);

}  // namespace appliance
