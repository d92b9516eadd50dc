// The factory restore after a long press: the CLI password edit (passwords from
// /etc/default/keymond.conf, never built in), the fixed command sequence, sync and reboot.
// Called by the monitor's long press; runs in its only thread.
#pragma once

// Prints "do_key_restore", runs factory_system_default, then /bin/sync and do_key_reset. When
// the restore could not be done it says so and returns false without rebooting, so that the
// monitor goes on and a later press can try again; true once the reboot has been asked for.
bool do_key_restore();

// The restore sequence with its pauses (3 s, 6 s). Before its first command it checks that each
// file it writes is a regular file or missing and that the file systems have room for the new
// files beside the old; after each step it checks the result (a copy must equal its factory
// copy, or the old file is put back). A missing file leaves its step without effect. Returns 0
// when the sequence has run, -1 (with a message) when it stopped before stopping the watchdog,
// every file then whole: the factory copy or the file as it was.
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
