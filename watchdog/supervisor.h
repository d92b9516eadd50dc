// The service supervisor: start-up (integrity check, detaching, phone-app setting, settle), and
// the 6-second cycle that probes the SNMP agent, the web server and optionally the cloud agent in
// the process list and restarts one missing from three probes in a row. Called by main(); one
// thread, no locks: all state below belongs to that thread.
#pragma once

#include <cstdint>

struct phone_app_t {
    uint8_t run_enable;  // 1: the cloud agent is supervised
};

extern phone_app_t phone_app;
extern uint8_t app_program_exist;  // 1 when /mnt/bin/appd_qn existed at start
extern uint8_t run_front;          // "-f": per-cycle trace lines
extern uint32_t snmpd_restart_count, httpd_restart_count, appd_restart_count;
extern uint16_t snmpd_failed_cnt, httpd_failed_cnt, appd_failed_cnt;

// Process-list probes: 0 found, -1 not found, -2 the list cannot be started.
int get_ps_snmpd();
int get_ps_httpd();
int get_ps_appd();

// Writes the service's restart counter to its file under /var/log as "%d\n", replacing the file
// in one step; when that fails, "open <file>" is printed and the file keeps the old count.
void record_snmpd_restart_count();
void record_httpd_restart_count();
void record_appd_restart_count();

// 0 and app_program_exist = 1 when the cloud agent's program file exists; -1 otherwise.
int check_app_exist();
// Key 69 only: stores the low 8 bits of the first "run_enable=" line that parses into *val.
// 0 when the setting file was read; -1 for another key or a file that cannot be opened.
int getconfig(int key, uint8_t* val);
// Leaves phone_app.run_enable at 0 or 1.
void qk_phone_app_init();

// How start-up detaches; main() leaves it at appliance::daemon, tests record the call instead.
using detach_fn = int (*)(int nochdir, int noclose);
void set_detach(detach_fn fn);

// Start-up up to the supervision loop: check, detach unless "-f", setting, settle, presence.
void svcguard_start(int argc, const char* const* argv);
// One supervision cycle: the sleep, then each supervised service's probe, miss rule and trace.
void svcguard_cycle();
