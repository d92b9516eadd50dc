// Standard output or error on a pipe or socket whose reader has gone: every write to it fails
// with EPIPE and raises SIGPIPE. A program run in the foreground under a pager or a log
// collector must not die of that, nor keep raising the signal: the first time it is seen, the
// broken output is pointed at /dev/null, and the program goes on without it.
#pragma once

namespace appliance {

// True when fd 1 or fd 2 is a pipe or socket that nobody reads any more. Async-signal-safe.
bool output_broken();

// Points each of fd 1 and fd 2 that is broken at /dev/null. Async-signal-safe.
void output_to_null();
// Points `fd` at /dev/null whatever it was. Async-signal-safe.
void fd_to_null(int fd);

// For a program that has no use of its own for SIGPIPE: installs a handler that moves a broken
// output to /dev/null and otherwise leaves the signal without effect. Handlers do not survive
// exec, so the commands the program runs get the default action as before.
void survive_broken_output();

}  // namespace appliance
