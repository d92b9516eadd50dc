#include "keymon/restore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "common/command.h"
#include "common/files.h"
#include "common/kvconf.h"
#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "keymon/monitor.h"

namespace {

constexpr const char* kCliConf = "/mnt/qkcli/qkcli.conf";
constexpr const char* kSettings = "/etc/default/keymond.conf";
constexpr const char* kStartScript = "/mnt/rc.sh";
// The configuration and the start-up script are read whole; neither comes near this.
constexpr size_t kEditedFileLimit = 1 << 20;

// The factory copies and the files they replace.
struct factory_copy_t {
    const char* command;
    const char* source;
    const char* target;
};

constexpr factory_copy_t kCopies[] = {
    {"cp -a /etc/default/snmpd.conf /mnt/", "/etc/default/snmpd.conf", "/mnt/snmpd.conf"},
    {"/bin/cp -a /etc/default/apps/etc/web_passwd /mnt/apps/etc/web_passwd",
     "/etc/default/apps/etc/web_passwd", "/mnt/apps/etc/web_passwd"},
};

constexpr const char* kAddressEdits[] = {
    "sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ /mnt/rc.sh",
    "sed -i s/nms__gw=.*/nms__gw=192.168.0.1/ /mnt/rc.sh",
};
// The longest assignment an edit puts in place of the rest of a line.
constexpr size_t kAddressEditGrowth = sizeof "nms__ip=192.168.0.88" - 1;

struct password_rule_t {
    const char* line_key;  // text in the CLI configuration, followed there by one blank
    const char* setting;   // key in the settings file
};

constexpr password_rule_t kRules[] = {
    {"password access", "access_password"},
    {"password enable", "enable_password"},
    {"password mngshell", "mngshell_password"},
};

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


// The CLI configuration with the factory passwords: 1 with `out` and `st` filled in when the
// file changes, 0 when nothing has to change, -1 (errno set) when it cannot be read. Prints the
// lines on passwords that are not set, and the reason a file cannot be read.
int cli_text(std::string& out, struct stat& st) {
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

    std::string text;
    if (!appliance::read_regular(appliance::sandbox_path(kCliConf), text, kEditedFileLimit, &st)) {
        const int err = errno;
        std::printf("%s: %s\n", kCliConf, std::strerror(err));
        errno = err;
        return -1;
    }
    out.clear();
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
    return out == text ? 0 : 1;
}

int write_cli_text(const std::string& text, const struct stat& st) {
    const std::string path = appliance::sandbox_path(kCliConf);
    if (appliance::replace_file(path, text, st.st_mode & 07777, &st) == 0) return 0;
    std::printf("%s: not rewritten: %s\n", kCliConf, std::strerror(errno));
    return -1;
}

// Each file the restore writes must be a regular file or missing: sed would wait for ever on a
// FIFO, and cp would copy into a folder or through a link. One that is not stops the restore
// before its first command.
bool targets_regular() {
    std::vector<const char*> targets = {kCliConf, kStartScript};
    for (const auto& c : kCopies) targets.push_back(c.target);
    for (const char* t : targets) {
        if (appliance::regular_or_missing(appliance::sandbox_path(t))) continue;
        std::printf("%s is not a regular file\n", t);
        return false;
    }
    return true;
}

// The room the restore's new files need, each beside its old one until it is whole.
bool room_for_restore(const std::string& cli, bool cli_changes) {
    std::vector<appliance::FileNeed> needs;
    std::vector<const char*> shown;
    auto need = [&](const char* fixed, uint64_t bytes) {
        needs.push_back({appliance::sandbox_path(fixed), bytes});
        shown.push_back(fixed);
    };
    if (cli_changes) need(kCliConf, cli.size());
    struct stat st{};
    std::string script;
    // Each edit puts its assignment in place of the rest of a line; lines without one stay, so
    // the script grows at most by the assignment's length per line.
    if (appliance::read_regular(appliance::sandbox_path(kStartScript), script, kEditedFileLimit,
                                &st)) {
        const auto lines = std::count(script.begin(), script.end(), '\n') + 1;
        need(kStartScript, script.size() + static_cast<uint64_t>(lines) * kAddressEditGrowth);
    } else if (errno == EFBIG) {
        need(kStartScript, 2 * static_cast<uint64_t>(st.st_size));
    }
    for (const auto& c : kCopies) {
        const int fd = appliance::open_regular(appliance::sandbox_path(c.source).c_str(), &st);
        if (fd < 0) continue;
        ::close(fd);
        need(c.target, static_cast<uint64_t>(st.st_size));
    }
    appliance::SpaceShortfall shortfall;
    if (appliance::room_for(needs, &shortfall)) return true;
    std::printf("no room for the factory restore beside %s: %llu bytes needed, %llu free\n",
                shown[shortfall.index], static_cast<unsigned long long>(shortfall.needed),
                static_cast<unsigned long long>(shortfall.available));
    return false;
}

// The steps of the restore in their order, as the line of a restore that stopped names them.
constexpr const char* kSteps[] = {
    "passwords in /mnt/qkcli/qkcli.conf", "address in /mnt/rc.sh", "/mnt/snmpd.conf",
    "/mnt/apps/etc/web_passwd", "svcguard and snmpd stopped", "databases removed",
};
// Two steps before the copies, one for each copy, two after them.
static_assert(std::size(kSteps) == 2 + std::size(kCopies) + 2);

// Names the steps that a restore that stopped had done (the first `done` of them), and those it
// had not.
void report_stopped(size_t done) {
    std::string line = "factory restore steps done: ";
    if (done == 0) line += "none";
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        line += i == done ? "; not done: " : i ? ", " : "";
        line += kSteps[i];
    }
    std::printf("%s\n", line.c_str());
}

// A factory copy that is there but is not a regular file (nor a link to one) would make cp wait
// on a FIFO or copy a folder: the restore does not start. A missing one leaves its step without
// effect.
bool sources_regular_or_missing() {
    for (const auto& c : kCopies) {
        const std::string path = appliance::sandbox_path(c.source);
        struct stat st{};
        const appliance::unique_fd fd(appliance::open_regular(path.c_str()));
        if (fd || ::lstat(path.c_str(), &st) != 0) continue;
        std::printf("%s is not a regular file\n", c.source);
        return false;
    }
    return true;
}

// The restore's steps; `done` counts those that have run. A missing file leaves its step without
// effect. Any other failure stops the restore there, before the watchdog and the SNMP agent are
// stopped and without a reboot, so that no reboot passes a half-done restore off as a factory
// reset: the files of the steps done hold the factory settings, that of the failed step is as it
// was (a copy is undone), the later ones are untouched. Run again, the steps done change nothing
// more, so a long press once the cause is gone finishes the restore.
int run_steps(size_t& done) {
    // Before the first command: each file whole at the end, the factory's or the old one, needs
    // regular files and room for the new beside the old.
    if (!targets_regular() || !sources_regular_or_missing()) return -1;
    std::string cli;
    struct stat cli_st{};
    const int cli_rc = cli_text(cli, cli_st);
    if (cli_rc < 0 && errno != ENOENT) return -1;
    if (!room_for_restore(cli, cli_rc == 1)) return -1;

    if (cli_rc == 1 && write_cli_text(cli, cli_st) != 0) return -1;
    ++done;
    // On a missing script sed fails without harm: only one that is there must have been edited.
    const bool have_script = ::access(appliance::sandbox_path(kStartScript).c_str(), F_OK) == 0;
    for (const char* edit : kAddressEdits) {
        const int status = appliance::run_command(edit);
        if (have_script && status != 0) {
            std::printf("%s: not edited\n", kStartScript);
            return -1;
        }
    }
    ++done;
    for (const auto& c : kCopies) {
        switch (appliance::copy_whole(c.command, appliance::sandbox_path(c.source),
                                      appliance::sandbox_path(c.target))) {
        case appliance::CopyOutcome::copied:
        case appliance::CopyOutcome::no_source:
            break;
        case appliance::CopyOutcome::source_strange:
            std::printf("%s is not a regular file, %s kept as it was\n", c.source, c.target);
            return -1;
        case appliance::CopyOutcome::target_strange:
        case appliance::CopyOutcome::kept:
            std::printf("%s: not copied, kept as it was\n", c.target);
            return -1;
        case appliance::CopyOutcome::lost:
            std::printf("%s: not copied, and the old file could not be put back\n", c.target);
            return -1;
        }
        ++done;
    }
    // The watchdog goes first, or it would start the SNMP agent again.
    appliance::run_command("killall svcguard");
    appliance::run_command("killall snmpd");
    appliance::sleep_s(3);
    ++done;
    appliance::run_command("rm -f /mnt/db/*");
    appliance::run_command("rm -f /var/log/sqlitedb.db3");
    appliance::run_command("/bin/sync");
    appliance::sleep_s(6);
    return 0;
}

}  // namespace

int restore_cli_passwords() {
    std::string text;
    struct stat st{};
    const int rc = cli_text(text, st);
    if (rc <= 0) return rc;
    return write_cli_text(text, st);
}

int factory_system_default() {
    size_t done = 0;
    const int rc = run_steps(done);
    if (rc != 0) report_stopped(done);
    return rc;
}

void settle_after_power_cut() {
    appliance::remove_temporaries(appliance::sandbox_path(kCliConf));
    for (const auto& c : kCopies) {
        if (appliance::settle_copy(appliance::sandbox_path(c.target), {appliance::sandbox_path(c.source)}).put_back)
            std::printf("%s: a factory restore was cut short, the old file is back\n", c.target);
    }
}

bool do_key_restore() {
    std::printf("\n\n\ndo_key_restore\r\n");
    std::fflush(stdout);
    if (factory_system_default() != 0) {
        // Rebooting now would pass a half-done restore off as a factory reset.
        std::printf("factory restore not finished, no reboot\r\n");
        std::fflush(stdout);
        return false;
    }
    appliance::run_command("/bin/sync");
    do_key_reset();
    return true;
}
