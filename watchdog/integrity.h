// Start-up integrity check of the SNMP agent and web server programs against their check files,
// their restore from the backup or factory copy, and the writer and parser of the check-file
// format. Called once by the supervisor before it detaches. Single-threaded, no locks.
#pragma once

#include <cstdint>

#include "watchdog/crc32.h"

// Parses an unsigned number: a leading "0" is skipped; "x" and a hexadecimal digit after it
// force base 16; base 0 means 8 after a leading "0", else 10. Digits of either case are taken
// while below the base, wrapping modulo 2^32. The stop position goes to *endp when given.
uint32_t simple_strtoul(const char* cp, const char** endp, unsigned int base);

// Checks pathfix/filename against pathfix/filename.crc. 0 not verified (no check file or one
// that is not a regular file, no file status, no memory, fewer bytes than the status gives), 1
// matches, 2 the program cannot be opened, is not a regular file or does not match. No open
// waits on a FIFO.
int qk_app_crc_check_only(const char* pathfix, const char* filename);

// Verifies both programs, restores a damaged one and reboots once after both when any restore
// succeeded. A restore from the factory copy removes the working check file only once the copy is
// whole, so that a failed one is found damaged again at the next start. Before its first command a
// restore needs each file it copies onto to be a regular file or missing, and room for the new
// copies; each copy leaves its target whole (the new copy or the old file). A restore has failed
// when it cannot start, one of its copies fails or the working copy still does not pass; that is
// reported and does not reboot. Its messages go to standard output.
void qk_app_check();

// What a restore or a check-file write that a power cut stopped left beside the programs and
// their check files, set right before the check: temporary check files removed, and each copy's
// old file removed when the copy had finished or else put back, for the check to judge.
void settle_after_power_cut();

// Writes "%08x\n" to saved_path through a temporary file in the same folder, flushed to storage
// before it replaces the target in one step. 0 once the new check file is in place; -1 on any
// failure, with the target untouched and no temporary file left.
int qk_store_crc32_file(const char* saved_path, uint32_t setval);
