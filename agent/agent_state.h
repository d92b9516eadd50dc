// Process-wide state of the cloud agent shared by the main loop, the three worker threads and the
// signal handler: the one-byte flags (lock-free atomics, safe to store from a signal handler) and
// the rule that sends a diagnostic to standard output under "-f" and to the system log otherwise.
#pragma once

#include <atomic>
#include <cstdint>

using agent_flag_t = std::atomic<uint8_t>;
static_assert(agent_flag_t::is_always_lock_free, "agent flags must be lock-free bytes");

extern agent_flag_t debug_run;        // set once by "-f"
extern agent_flag_t g_link_running;   // 1 while the current connection and its threads run
extern agent_flag_t g_exit_code;      // 0 keep running, 1 terminate, 2 terminate after a fault
extern agent_flag_t g_sysinfo_valid;  // 1 while the cached system information is current

// Opens the system log once, after detaching: ident "APP", facility daemon, no options. Under a
// sandbox root that is the socket D/dev/log like every other fixed path, never the machine's own
// log; without one, the C library's syslog.
void agent_log_open();

// printf-style diagnostic: standard output when debug_run is set, else the system log at level
// info. Never waits: a log socket that takes nothing more drops the line.
void agent_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
