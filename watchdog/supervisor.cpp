#include "watchdog/supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/clock.h"
#include "common/command.h"
#include "common/daemonize.h"
#include "common/kvconf.h"
#include "common/sandbox.h"
#include "watchdog/integrity.h"
#include "common/files.h"

phone_app_t phone_app;
uint8_t app_program_exist;
uint8_t run_front;
uint32_t snmpd_restart_count, httpd_restart_count, appd_restart_count;
uint16_t snmpd_failed_cnt, httpd_failed_cnt, appd_failed_cnt;

namespace {

constexpr int kPhoneAppKey = 69;
constexpr char kSettingFile[] = "/mnt/apps/phoneapp.conf";
constexpr char kAgentProgram[] = "/mnt/bin/appd_qn";

detach_fn g_detach = appliance::daemon;

int probe(const char* pattern) {
    FILE* list = appliance::commands().open_read("/bin/ps");
    if (!list) {
        std::printf("popen err,%s\n", std::strerror(errno));
        return -2;
    }
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, list)) {  // the column header
        while (std::fgets(line, sizeof line, list)) {
            if (std::strstr(line, pattern)) {
                found = true;
                break;
            }
        }
    }
    appliance::commands().close_read(list);
    return found ? 0 : -1;
}

// The restart counts of the SNMP agent, the web server and the cloud agent.
constexpr const char* kCountFiles[] = {"/var/log/snmpd_restart_cnt.log", "/var/log/httpd_restart_cnt.log",
                                       "/var/log/appd_restart_cnt.log"};

// Replaces the file whole, so that a full file system keeps the old count instead of an empty
// file. Any failure to put the new count in place reports the file as not opened.
void record(const char* fixed, uint32_t count) {
    char text[16];
    std::snprintf(text, sizeof text, "%d\n", static_cast<int>(count));
    // The mode a file created by the C library would get.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (appliance::replace_file(appliance::sandbox_path(fixed), text, 0666 & ~mask) != 0)
        std::printf("open %s\n", fixed);
}

void restart_snmpd() {
    // ntpd and syslogd are stopped first and not started again here.
    appliance::run_command("killall -9 ntpd 2>/dev/null");
    appliance::sleep_ms(200);
    appliance::run_command("killall -9 syslogd 2>/dev/null");
    appliance::sleep_s(5);
    std::printf("Restart snmpd %d\n", static_cast<int>(snmpd_restart_count));
    appliance::run_command("/mnt/bin/snmpd");
    ++snmpd_restart_count;
    record_snmpd_restart_count();
}

void restart_httpd() {
    std::printf("Restart httpd %d\r\n", static_cast<int>(httpd_restart_count));
    appliance::run_command("/mnt/bin/httpd_qn &");
    ++httpd_restart_count;
    record_httpd_restart_count();
}

void restart_appd() {
    std::printf("Restart appd %d\r\n", static_cast<int>(appd_restart_count));
    appliance::run_command("/mnt/bin/appd_qn");
    ++appd_restart_count;
    record_appd_restart_count();
}

// -1 counts a miss and restarts at the third; 0 ends a run of misses; -2 (no process list)
// neither counts nor ends one.
void apply_miss_rule(int result, uint16_t& failed, void (*restart)()) {
    if (result == -1) {
        if (++failed > 2) {
            failed = 0;
            restart();
        }
    } else if (result == 0) {
        failed = 0;
    }
}

void supervise(int (*probe_fn)(), uint16_t& failed, void (*restart)(), const char* trace) {
    int ret = probe_fn();
    apply_miss_rule(ret, failed, restart);
    if (run_front) std::printf(trace, ret);
}

}  // namespace

int get_ps_snmpd() { return probe("/bin/snmpd"); }
int get_ps_httpd() { return probe("/bin/httpd_qn"); }
int get_ps_appd() { return probe("/bin/appd_qn"); }

void record_snmpd_restart_count() { record(kCountFiles[0], snmpd_restart_count); }
void record_httpd_restart_count() { record(kCountFiles[1], httpd_restart_count); }
void record_appd_restart_count() { record(kCountFiles[2], appd_restart_count); }

int check_app_exist() {
    struct stat st{};
    if (::stat(appliance::sandbox_path(kAgentProgram).c_str(), &st) != 0) {
        std::perror("stat error");
        return -1;
    }
    std::puts("Found appd");
    app_program_exist = 1;
    return 0;
}

int getconfig(int key, uint8_t* val) {
    if (key != kPhoneAppKey) return -1;
    FILE* f = appliance::open_settings(appliance::sandbox_path(kSettingFile).c_str());
    if (!f) {
        std::printf("ERROR: failed to open file(%s).\n", kSettingFile);
        return -1;
    }
    static constexpr char kKey[] = "run_enable=";
    constexpr size_t kKeyLen = sizeof kKey - 1;
    char line[128];
    while (appliance::read_settings_line(line, sizeof line, f)) {
        if (std::strncmp(line, kKey, kKeyLen) != 0) continue;
        // As "%d" reads it: leading white space and a sign allowed, digits up to the first other
        // character, the rest ignored.
        const char* number = line + kKeyLen;
        char* end = nullptr;
        long long v = std::strtoll(number, &end, 10);
        if (end == number) continue;
        *val = static_cast<uint8_t>(static_cast<unsigned long long>(v) & 0xFF);
        break;
    }
    std::fclose(f);
    return 0;
}

void qk_phone_app_init() {
    phone_app.run_enable = 0;
    getconfig(kPhoneAppKey, &phone_app.run_enable);
    if (phone_app.run_enable > 1) phone_app.run_enable = 0;
}

void set_detach(detach_fn fn) { g_detach = fn ? fn : appliance::daemon; }

void svcguard_start(int argc, const char* const* argv) {
    // Before detaching, so that its messages reach the output the watchdog was started with.
    settle_after_power_cut();
    for (const char* count : kCountFiles) appliance::remove_temporaries(appliance::sandbox_path(count));
    qk_app_check();
    if (appliance::foreground_requested(argc, argv)) run_front = 1;
    else g_detach(0, 0);
    phone_app.run_enable = 0;
    qk_phone_app_init();
    // Lets the services that boot beside the watchdog come up before the first probe.
    appliance::sleep_s(20);
    check_app_exist();
    snmpd_failed_cnt = httpd_failed_cnt = appd_failed_cnt = 0;
}

void svcguard_cycle() {
    appliance::sleep_s(6);
    supervise(get_ps_snmpd, snmpd_failed_cnt, restart_snmpd, "get_ps_snmpd ret %d\n");
    supervise(get_ps_httpd, httpd_failed_cnt, restart_httpd, "get_ps_httpd ret %d\n");
    if (app_program_exist == 0 || phone_app.run_enable == 0) return;
    supervise(get_ps_appd, appd_failed_cnt, restart_appd, "get_ps_appd ret %d\n");
}
