// Detaching from the terminal, and the command-line rule that decides it, shared by the three
// programs. Kept in a namespace so that it never stands in for the C library's daemon(3).
#pragma once

namespace appliance {

// fork; the parent exits 0; the child calls setsid, changes to "/" unless nochdir, and unless
// noclose closes every descriptor above 2 and points 0-2 at /dev/null; then umask 027. Returns
// 0, or -1 when fork or setsid fails. Every descriptor above 2 is then one the caller left open
// (a pipe or terminal it would wait on for ever), so each program detaches before it opens
// anything of its own.
int daemon(int nochdir, int noclose);

// True when the argument list is exactly one argument whose first two bytes are "-f".
bool foreground_requested(int argc, const char* const* argv);

}  // namespace appliance
