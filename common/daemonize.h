// Detaching from the terminal, and the command-line rule that decides it, shared by the three
// programs. Kept in a namespace so that it never stands in for the C library's daemon(3).
#pragma once

namespace appliance {

// fork; the parent exits 0; the child calls setsid, changes to "/" unless nochdir, points
// descriptors 0-2 at /dev/null unless noclose, sets umask 027. Returns 0, or -1 when fork or
// setsid fails.
int daemon(int nochdir, int noclose);

// True when the argument list is exactly one argument whose first two bytes are "-f".
bool foreground_requested(int argc, const char* const* argv);

}  // namespace appliance
