// The factory restore after a long press: the CLI password edit (passwords from
// /etc/default/keymond.conf, never built in), the fixed command sequence, sync and reboot.
// Called by the monitor's long press; runs in its only thread.
#pragma once

// Prints "do_key_restore", runs factory_system_default, /bin/sync, then do_key_reset.
void do_key_restore();

// The restore sequence with its pauses (3 s, 6 s). No step's result is examined; returns 0.
int factory_system_default();

// Steps 1 to 3: rewrites the three password lines of /mnt/qkcli/qkcli.conf in place (temporary
// file beside it, same mode, flushed to storage, renamed over it). A password whose setting is
// missing leaves its lines as they are, with a message naming the key. Returns 0 when the file
// was rewritten or nothing had to change, -1 when it is missing or could not be replaced.
int restore_cli_passwords();
