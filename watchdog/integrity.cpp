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
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/command.h"
#include "common/files.h"
#include "common/sandbox.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t kPathSize = 128;
// The check-file writer's temporary name is the check file's own and six random characters
// ("%sXXXXXX"), with nothing between them.
constexpr std::string_view kCheckFileInfix = "";
constexpr int kLineSize = 256;
// A program is read and checked in pieces of this size: as fast as one read of the whole file
// (crc32_bench), where 64 KiB pieces took two and a half times as long.
constexpr size_t kCrcPiece = 1024 * 1024;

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

// Reads the first line of the check file; false when it cannot be opened, or is not a regular
// file. An empty file gives an empty line, whose parse is 0.
bool read_check_line(const std::string& path, char (&line)[kLineSize]) {
    const int fd = appliance::open_regular(path.c_str());
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        ::close(fd);
        return false;
    }
    if (!std::fgets(line, kLineSize, f)) line[0] = '\0';
    std::fclose(f);
    return true;
}

// Gives the copy time to land before the next command.
void pause_after_command() { appliance::sleep_ms(200); }

// One copy of a restore: whole or not at all, so that a failed copy leaves the file as it was.
bool copy_step(const char* command, const std::string& source, const std::string& target) {
    const appliance::CopyOutcome outcome =
        appliance::copy_whole(command, appliance::sandbox_path(source),
                              appliance::sandbox_path(target));
    pause_after_command();
    if (outcome == appliance::CopyOutcome::lost) std::printf(" %s lost\n", target.c_str());
    return outcome == appliance::CopyOutcome::copied;
}

// The size of a source a copy would take; false when there is none to copy.
bool source_size(const std::string& fixed, uint64_t& size) {
    struct stat st{};
    const std::string path = appliance::sandbox_path(fixed);
    const appliance::unique_fd fd(appliance::open_regular(path.c_str(), &st));
    size = fd ? static_cast<uint64_t>(st.st_size) : 0;
    return static_cast<bool>(fd);
}

// What a restore may do before its first command: each file it copies onto must be a regular
// file or missing (a copy onto a FIFO would hang, one onto a folder would land inside it), and
// the file system must have room for the new copies beside the old ones.
bool may_restore(const char* name, const std::vector<std::pair<std::string, std::string>>& copies) {
    std::vector<appliance::FileNeed> needs;
    for (const auto& [source, target] : copies) {
        if (!appliance::regular_or_missing(appliance::sandbox_path(target))) {
            std::printf(" %s is not a regular file\n", target.c_str());
            return false;
        }
        uint64_t size;
        if (source_size(source, size)) needs.push_back({appliance::sandbox_path(target), size});
    }
    appliance::SpaceShortfall shortfall;
    if (appliance::room_for(needs, &shortfall)) return true;
    std::printf(" no room for %s: %llu bytes needed, %llu free\n", name,
                static_cast<unsigned long long>(shortfall.needed),
                static_cast<unsigned long long>(shortfall.available));
    return false;
}

// Restores one damaged working copy; true when it is in place. A copy that fails (a full or
// read-only file system, a program that is running) or a working copy that would still not pass
// the check must not reboot the board: the next start would fail the same way, for ever.
bool restore(const RestorePlan& p) {
    const std::string program = std::string("/mnt/bin/") + p.name;
    const std::string check = program + ".crc";
    const std::string back = std::string("/mnt/bin/back/") + p.name;
    const std::string factory = std::string("/etc/default/bin/") + p.name;
    bool copied;
    const char* message;
    if (qk_app_crc_check_only("/mnt/bin/back", p.name) == 1) {
        if (!may_restore(p.name, {{back, program}, {back + ".crc", check}})) {
            std::printf(" %s restore failed\n", p.name);
            return false;
        }
        copied = copy_step(p.back_copy, back, program);
        copied = copy_step(p.back_check, back + ".crc", check) && copied;
        message = p.back_message;
    } else {
        if (!may_restore(p.name, {{factory, program}})) {
            std::printf(" %s restore failed\n", p.name);
            return false;
        }
        // The check file goes only once the factory copy is whole: removed first, a copy that
        // failed (or a power cut in it) left the damaged program without one, accepted unverified
        // at every start from then on. A cut between the two leaves the old check file, which
        // fails the factory copy at the next start, and the restore runs again.
        copied = copy_step(p.factory_copy, factory, program);
        if (copied) {
            // The removal may fail; the check below sees a check file left behind.
            appliance::run_command(p.remove_check);
            pause_after_command();
        }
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

    // Only a regular file is a program: anything else in its place is as good as missing.
    bool no_status = false;
    struct stat st{};
    appliance::unique_fd fd(
        appliance::open_regular(appliance::sandbox_path(app_fixed).c_str(), &st, &no_status));
    if (!fd && no_status) {
        // Without its size the program cannot be read whole.
        std::printf(" Get %s data failed\n", filename);
        return 0;
    }
    if (!fd) {
        std::printf(" Can not access %s app\n", filename);
        return 2;
    }
    // A piece at a time, so that no size of program needs more memory than this.
    std::unique_ptr<char, decltype(&std::free)> piece(static_cast<char*>(std::malloc(kCrcPiece)),
                                                      &std::free);
    if (!piece) {
        std::printf(" Can not malloc memory for %s data\n", filename);
        return 0;
    }
    // The bytes of the status, as one read of that size takes them. Fewer (a file cut while it
    // is read, a status that is wrong) is no program read whole: checking it would call a good
    // program damaged.
    uint64_t left = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint32_t chkcrc = 0;
    auto checksum = [&](const char* data, size_t n) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, left));
        chkcrc = cs_crc32_accumulate(chkcrc, reinterpret_cast<const unsigned char*>(data),
                                     static_cast<int>(take));
        left -= take;
        return left > 0;
    };
    const int64_t got =
        left ? appliance::read_pieces(fd.get(), piece.get(), kCrcPiece, checksum) : 0;
    if (got < 0 || left != 0) {
        std::printf(" Get %s data failed\n", filename);
        return 0;
    }
    fd.reset();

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

void settle_after_power_cut() {
    for (const RestorePlan& p : kPrograms) {
        const std::string program = appliance::sandbox_path(std::string("/mnt/bin/") + p.name);
        const std::string back = appliance::sandbox_path(std::string("/mnt/bin/back/") + p.name);
        const std::string factory = appliance::sandbox_path(std::string("/etc/default/bin/") + p.name);
        appliance::remove_temporaries(program + ".crc", kCheckFileInfix);
        appliance::remove_temporaries(back + ".crc", kCheckFileInfix);
        if (appliance::settle_copy(program, {back, factory}).put_back)
            std::printf(" %s: a restore was cut short, the old file is back\n", p.name);
        if (appliance::settle_copy(program + ".crc", {back + ".crc"}).put_back)
            std::printf(" %s.crc: a restore was cut short, the old file is back\n", p.name);
    }
}

int qk_store_crc32_file(const char* saved_path, uint32_t setval) {
    // The temporary name, as the board's fixed buffers hold it.
    char tmp[kPathSize];
    int n = std::snprintf(tmp, sizeof tmp, "%sXXXXXX", saved_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return -1;
    char text[16];
    std::snprintf(text, sizeof text, "%08x\n", setval);
    return appliance::replace_file(saved_path, text, 0600, nullptr, kCheckFileInfix);
}
