#include "keymon/restore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/command.h"
#include "common/kvconf.h"
#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "keymon/monitor.h"

namespace {

constexpr const char* kCliConf = "/mnt/qkcli/qkcli.conf";
constexpr const char* kSettings = "/etc/default/keymond.conf";

struct password_rule_t {
    const char* line_key;  // text in the CLI configuration, followed there by one blank
    const char* setting;   // key in the settings file
};

constexpr password_rule_t kRules[] = {
    {"password access", "access_password"},
    {"password enable", "enable_password"},
    {"password mngshell", "mngshell_password"},
};

// Only a regular file is read and rewritten: a FIFO would hold the open for ever, a device could
// be endless; either reads as a missing file.
bool read_file(const std::string& path, std::string& out, struct stat& st) {
    appliance::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces `path` by `content` so that a power loss leaves either the old or the new file whole.
bool replace_file(const std::string& path, std::string_view content, const struct stat& st) {
    std::string tmpl = path + ".XXXXXX";
    appliance::unique_fd fd(::mkstemp(tmpl.data()));
    if (!fd) return false;
    bool ok = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
    if (ok && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Another owner is only possible when running as root; keeping ours is harmless then.
    }
    ok = ok && write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        errno = err;
    }
    return ok;
}

// The line rule: from the first "<key> " on, the line becomes "<key> <password>". Text at or
// after `protect_from` is a password put in by an earlier rule and is never searched, so a
// password's own characters cannot trigger another rule.
void apply_rule(std::string& line, size_t& protect_from, std::string_view key,
                std::string_view password) {
    const std::string needle = std::string(key) + " ";
    const size_t at = line.find(needle);
    if (at == std::string::npos || at + needle.size() > protect_from) return;
    line.resize(at + needle.size());
    protect_from = line.size();
    line.append(password);
}

}  // namespace

int restore_cli_passwords() {
    char passwords[std::size(kRules)][128] = {};
    bool have[std::size(kRules)] = {};
    bool any = false;
    const std::string settings = appliance::sandbox_path(kSettings);
    for (size_t i = 0; i < std::size(kRules); ++i) {
        int rc = ovrin_read_config_param(settings.c_str(), kRules[i].setting, passwords[i],
                                         sizeof passwords[i]);
        // An empty value would write a blank password: treated as not set.
        have[i] = rc == 0 && passwords[i][0] != '\0';
        if (!have[i]) {
            std::printf("%s %s in %s, \"%s\" lines left as they are\n", kRules[i].setting,
                        rc == -ENOSPC ? "too long" : "not set", kSettings, kRules[i].line_key);
        }
        any = any || have[i];
    }
    if (!any) return 0;

    const std::string path = appliance::sandbox_path(kCliConf);
    std::string text;
    struct stat st{};
    if (!read_file(path, text, st)) {
        std::printf("%s: %s\n", kCliConf, std::strerror(errno));
        return -1;
    }
    std::string out;
    out.reserve(text.size() + 64);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t protect_from = std::string::npos;
        for (size_t i = 0; i < std::size(kRules); ++i) {
            if (have[i]) apply_rule(line, protect_from, kRules[i].line_key, passwords[i]);
        }
        out += line;
        if (has_newline) out += '\n';
        pos = end + 1;
    }
    if (out == text) return 0;
    if (!replace_file(path, out, st)) {
        std::printf("%s: not rewritten: %s\n", kCliConf, std::strerror(errno));
        return -1;
    }
    return 0;
}

int factory_system_default() {
    restore_cli_passwords();
    appliance::run_command("sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ /mnt/rc.sh");
    appliance::run_command("sed -i s/nms__gw=.*/nms__gw=192.168.0.1/ /mnt/rc.sh");
    appliance::run_command("cp -a /etc/default/snmpd.conf /mnt/");
    appliance::run_command("/bin/cp -a /etc/default/apps/etc/web_passwd /mnt/apps/etc/web_passwd");
    // The watchdog goes first, or it would start the SNMP agent again.
    appliance::run_command("killall svcguard");
    appliance::run_command("killall snmpd");
    appliance::sleep_s(3);
    appliance::run_command("rm -f /mnt/db/*");
    appliance::run_command("rm -f /var/log/sqlitedb.db3");
    appliance::run_command("/bin/sync");
    appliance::sleep_s(6);
    return 0;
}

void do_key_restore() {
    std::printf("\n\n\ndo_key_restore\r\n");
    std::fflush(stdout);
    factory_system_default();
    appliance::run_command("/bin/sync");
    do_key_reset();
}
