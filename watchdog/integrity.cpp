#include "watchdog/integrity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/command.h"
#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "watchdog/replace_file.h"

namespace {

constexpr size_t kPathSize = 128;
constexpr int kLineSize = 256;
// cs_crc32 counts in int; a program is walked in pieces no longer than this.
constexpr size_t kCrcPiece = size_t{1} << 30;

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::toupper(c) - 'A' + 10;
}

struct RestorePlan {
    const char* name;
    const char* back_copy;
    const char* back_check;
    const char* remove_check;
    const char* factory_copy;
    const char* back_message;
    const char* default_message;
};

constexpr RestorePlan kPrograms[] = {
    {"snmpd", "/bin/cp /mnt/bin/back/snmpd /mnt/bin/snmpd",
     "/bin/cp /mnt/bin/back/snmpd.crc /mnt/bin/snmpd.crc", "/bin/rm /mnt/bin/snmpd.crc",
     "/bin/cp /etc/default/bin/snmpd /mnt/bin/snmpd", " use back snmpd", " use default snmpd"},
    {"httpd_qn", "/bin/cp /mnt/bin/back/httpd_qn /mnt/bin/httpd_qn",
     "/bin/cp /mnt/bin/back/httpd_qn.crc /mnt/bin/httpd_qn.crc", "/bin/rm /mnt/bin/httpd_qn.crc",
     "/bin/cp /etc/default/bin/httpd_qn /mnt/bin/httpd_qn", " use back httpd_qn",
     " use default httpd_qn"},
};

// Reads the first line of the check file; false when it cannot be opened. An empty file gives
// an empty line, whose parse is 0.
bool read_check_line(const std::string& path, char (&line)[kLineSize]) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    if (!std::fgets(line, kLineSize, f)) line[0] = '\0';
    std::fclose(f);
    return true;
}

// Runs a restore command and gives the copy time to land before the next one. True when the
// command exited with status 0.
bool restore_step(const char* command) {
    int status = appliance::run_command(command);
    appliance::sleep_ms(200);
    return status == 0;
}

// Restores one damaged working copy; true when it is in place. A copy that fails (a full or
// read-only file system, a program that is running) or a working copy that would still not pass
// the check must not reboot the board: the next start would fail the same way, for ever.
bool restore(const RestorePlan& p) {
    bool copied;
    const char* message;
    if (qk_app_crc_check_only("/mnt/bin/back", p.name) == 1) {
        copied = restore_step(p.back_copy);
        copied = restore_step(p.back_check) && copied;
        message = p.back_message;
    } else {
        // The removal may fail for want of a check file; the check below sees one left behind.
        restore_step(p.remove_check);
        copied = restore_step(p.factory_copy);
        message = p.default_message;
    }
    appliance::run_command("/bin/sync");
    std::puts(message);
    // A factory copy has no check file and passes unverified (0), as at any start.
    if (copied && qk_app_crc_check_only("/mnt/bin", p.name) != 2) return true;
    std::printf(" %s restore failed\n", p.name);
    return false;
}

}  // namespace

uint32_t simple_strtoul(const char* cp, const char** endp, unsigned int base) {
    uint32_t result = 0;
    if (*cp == '0') {
        ++cp;
        if (*cp == 'x' && std::isxdigit(static_cast<unsigned char>(cp[1]))) {
            base = 16;
            ++cp;
        }
        if (base == 0) base = 8;
    }
    if (base == 0) base = 10;
    while (std::isxdigit(static_cast<unsigned char>(*cp))) {
        unsigned value = static_cast<unsigned>(hex_value(static_cast<unsigned char>(*cp)));
        if (value >= base) break;
        result = result * base + value;
        ++cp;
    }
    if (endp) *endp = cp;
    return result;
}

int qk_app_crc_check_only(const char* pathfix, const char* filename) {
    char crc_fixed[kPathSize];
    char app_fixed[kPathSize];
    int n1 = std::snprintf(crc_fixed, sizeof crc_fixed, "%s/%s.crc", pathfix, filename);
    int n2 = std::snprintf(app_fixed, sizeof app_fixed, "%s/%s", pathfix, filename);
    if (n1 < 0 || n2 < 0 || static_cast<size_t>(n1) >= kPathSize ||
        static_cast<size_t>(n2) >= kPathSize)
        return 0;

    char line[kLineSize];
    if (!read_check_line(appliance::sandbox_path(crc_fixed), line)) return 0;
    uint32_t gotcrc = simple_strtoul(line, nullptr, 16);

    appliance::unique_fd fd(::open(appliance::sandbox_path(app_fixed).c_str(), O_RDONLY));
    if (!fd) {
        std::printf(" Can not access %s app\n", filename);
        return 2;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        // Without its size the program cannot be read whole.
        std::printf(" Get %s data failed\n", filename);
        return 0;
    }
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> data(
        static_cast<unsigned char*>(std::malloc(size ? size : 1)), &std::free);
    if (!data) {
        std::printf(" Can not malloc memory for %s data\n", filename);
        return 0;
    }

    // A single read of the whole size, taken again only when a signal cut it off before any byte.
    ssize_t got;
    do got = ::read(fd.get(), data.get(), size);
    while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<size_t>(got) != size) {
        std::printf(" Get %s data failed\n", filename);
        return 0;
    }
    fd.reset();

    uint32_t chkcrc = 0;
    for (size_t at = 0; at < size; at += kCrcPiece)
        chkcrc = cs_crc32_accumulate(chkcrc, data.get() + at,
                                     static_cast<int>(std::min(kCrcPiece, size - at)));
    if (chkcrc != gotcrc) {
        std::printf(" %s crc32 not match, calc crc32=0x%08x,gotcrc=0x%08x\n", filename, chkcrc,
                    gotcrc);
        return 2;
    }
    return 1;
}

void qk_app_check() {
    bool need_reboot = false;
    for (const RestorePlan& p : kPrograms) {
        int app_current_state = qk_app_crc_check_only("/mnt/bin", p.name);
        if (app_current_state == 2) {
            if (restore(p)) {
                appliance::sleep_s(3);
                need_reboot = true;
            }
        } else if (std::strcmp(p.name, "snmpd") == 0) {
            std::printf(" check snmpd ok,state=%d\n", app_current_state);
        }
    }
    if (need_reboot) appliance::run_command("/sbin/reboot");
}

int qk_store_crc32_file(const char* saved_path, uint32_t setval) {
    // The temporary name, as the board's fixed buffers hold it.
    char tmp[kPathSize];
    int n = std::snprintf(tmp, sizeof tmp, "%sXXXXXX", saved_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return -1;
    char text[16];
    std::snprintf(text, sizeof text, "%08x\n", setval);
    return replace_file(saved_path, text, 0600);
}
