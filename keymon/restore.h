// The factory restore after a long press: the CLI password edit (passwords from
// /etc/default/keymond.conf, never built in), the fixed command sequence, sync and reboot.
// Called by the monitor's long press; runs in its only thread.
#pragma once

// Prints "do_key_restore", runs factory_system_default, then /bin/sync and do_key_reset. When
// the restore stopped it says so and returns false without rebooting, so that the monitor goes
// on; a long press again runs the restore from its first step and, once the cause is gone,
// finishes it. True once the reboot has been asked for.
bool do_key_restore();

// The restore sequence with its pauses (3 s, 6 s), in steps: the passwords, the address, each
// factory copy, stopping the watchdog and the SNMP agent, removing the databases. Before its
// first command it checks that each file it writes is a regular file or missing, that each
// factory copy is a regular file or missing, and that the file systems have room for the new
// files beside the old; after each step it checks the result (a copy must equal its factory
// copy, or the old file is put back). A missing file leaves its step without effect. Returns 0
// when the sequence has run. A failed step stops it there and returns -1, with a line on the
// failure and one naming the steps done and not done: the files of the steps done then hold the
// factory settings, the failed step's file is as it was, the later ones are untouched, and the
// watchdog and the SNMP agent still run. Each step done changes nothing more when run again.
int factory_system_default();

// Steps 1 to 3: rewrites the three password lines of /mnt/qkcli/qkcli.conf in place (temporary
// file beside it, same mode, flushed to storage, renamed over it). A password whose setting is
// missing leaves its lines as they are, with a message naming the key. Returns 0 when the file
// was rewritten or nothing had to change, -1 when it is missing or could not be replaced.
int restore_cli_passwords();

// What a restore that a power cut stopped left beside its files, set right at start: the
// password file's temporary file removed, and each copy's old file removed when the copy had
// finished or else put back (the restore is then not done, and a long press can run it again).
void settle_after_power_cut();
