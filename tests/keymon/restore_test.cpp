#include "keymon/restore.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/full_fs.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using testing_support::Sandbox;

// Names come in the order readdir gives them, unsorted, so callers compare only with an empty list
// or a single name. A folder that cannot be opened gives an empty list too, the same answer as an
// empty folder.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// One rewrite of the CLI file. The name also becomes part of the test's name, where gtest takes
// only letters, digits and underscores, and it must differ from the other cases' names.
struct PasswordCase {
    const char* name;
    const char* settings;  // /etc/default/keymond.conf, nullptr for none
    const char* before;    // /mnt/qkcli/qkcli.conf
    const char* after;
    std::vector<std::string> messages;  // keys the output must name
};

// The cases fix the matching rules. All text after the key is replaced: "access old tail" becomes
// "access N1", while what stands before it stays. A key with nothing after it is no match, nor is
// "accessible" for "access". Values lose blanks at their end but keep those inside, so "p w  d  "
// becomes "p w  d". A line already rewritten is not searched for the next key, even when the new
// password itself reads "password enable y".
const PasswordCase kPasswords[] = {
    {"all_three_with_special_characters",
     "access_password=a/b&c\\1\nenable_password = it's \"q\" x\nmngshell_password\tp w  d  \n",
     "hostname olt\npassword access old1\n password enable old2\npassword mngshell old 3\n"
     "banner password accessible\n",
     "hostname olt\npassword access a/b&c\\1\n password enable it's \"q\" x\n"
     "password mngshell p w  d\nbanner password accessible\n",
     {}},
    {"text_in_front_kept",
     "access_password=N1\n",
     "  user admin password access old tail\npassword access\n",
     "  user admin password access N1\npassword access\n",
     {"enable_password", "mngshell_password"}},
    {"last_line_without_newline",
     "enable_password=E\n",
     "x\npassword enable old",
     "x\npassword enable E",
     {"access_password", "mngshell_password"}},
    {"password_text_never_matches_a_later_key",
     "access_password=x password enable y\nenable_password=E\n",
     "password access a\npassword enable b\n",
     "password access x password enable y\npassword enable E\n",
     {"mngshell_password"}},
    {"empty_setting_counts_as_missing",
     "access_password=\nenable_password=E\nmngshell_password=M\n",
     "password access keep\npassword enable b\npassword mngshell c\n",
     "password access keep\npassword enable E\npassword mngshell M\n",
     {"access_password"}},
    {"no_settings_file", nullptr,
     "password access keep\npassword enable keep\n",
     "password access keep\npassword enable keep\n",
     {"access_password", "enable_password", "mngshell_password"}},
};

class Passwords : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(Passwords, LinesRewrittenLiterally) {
    const PasswordCase& c = GetParam();
    Sandbox box;
    // With a null pointer the settings file is not created at all, which is a different case from
    // a file with empty values.
    if (c.settings) box.write("/etc/default/keymond.conf", c.settings);
    box.write("/mnt/qkcli/qkcli.conf", c.before);
    testing::internal::CaptureStdout();
    restore_cli_passwords();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), c.after);
    for (const std::string& key : c.messages) EXPECT_NE(out.find(key), std::string::npos) << key;
    // Neither new nor old passwords may reach the output; the messages name only the setting's
    // key. The list is shared by all cases, so some entries do not occur in a given case.
    for (const char* secret : {"a/b&c", "it's", "p w  d", "N1", "x password enable y", "old"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    // The exact list also shows that the rewrite leaves no temporary file beside the CLI file.
    EXPECT_EQ(dir_entries(box.path("/mnt/qkcli")), std::vector<std::string>{"qkcli.conf"});
}

// The generator takes each test's suffix from the case's name, so a failure shows the case in
// words instead of an index.
INSTANTIATE_TEST_SUITE_P(Cli, Passwords, ::testing::ValuesIn(kPasswords),
                         [](const auto& info) { return std::string(info.param.name); });

// Two halves that depend on order: first a rewrite of an existing file with mode 0640, then the
// same call once that file is deleted. Only one of the three passwords is set, and the first call
// still returns 0, so missing settings alone are no failure.
TEST(CliPasswords, KeepsModeAndLeavesMissingFileMissing) {
    Sandbox box;
    box.write("/etc/default/keymond.conf", "access_password=A\n");
    box.write("/mnt/qkcli/qkcli.conf", "password access old\n", 0640);
    EXPECT_EQ(restore_cli_passwords(), 0);
    struct stat st{};
    ASSERT_EQ(::stat(box.path("/mnt/qkcli/qkcli.conf").c_str(), &st), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permissions with the
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), "password access A\n");

    ::unlink(box.path("/mnt/qkcli/qkcli.conf").c_str());
    // The capture only keeps the expected error message out of the test's own output; its text is
    // discarded.
    testing::internal::CaptureStdout();
    EXPECT_EQ(restore_cli_passwords(), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(box.exists("/mnt/qkcli/qkcli.conf"));
    // Failing on a missing file must create nothing, neither the file itself nor a temporary one
    // in its folder.
    EXPECT_TRUE(dir_entries(box.path("/mnt/qkcli")).empty());
}

TEST(CliPasswords, CliFileThatIsNotARegularFileIsLeftAsItIs) {
    for (const auto& strange : testing_support::kStrangeFiles) {
        Sandbox box;
        box.write("/etc/default/keymond.conf", "access_password=A\n");
        const std::string path = box.path("/mnt/qkcli/qkcli.conf");
        box.mkdir("/mnt/qkcli");
        testing_support::make_strange_file(path, strange.kind);
        struct stat before{};
        // lstat looks at the entry itself. With stat, a link would give the inode of its target,
        // and a link replaced by something else could go unnoticed.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const int result = testing_support::run_with_limit(
            [] {
                // Captured within the limited call, since only the returned number is compared
                // outside: 0 when both the return code and the end of the output are right, 1 for
                // anything else.
                testing::internal::CaptureStdout();
                const int rc = restore_cli_passwords();
                const std::string out = testing::internal::GetCapturedStdout();
                // After the lines on the two passwords that are not set.
                return rc == -1 && out.ends_with("lines left as they are\n"
                                                 "/mnt/qkcli/qkcli.conf: No such file or directory\n")
                           ? 0
                           : 1;
            },
            std::chrono::seconds(5));
        EXPECT_EQ(result, 0) << strange.name << " (1: another outcome, -1: still reading after 5 s)";
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // The same inode number before and after shows that the entry was not swapped for a new
        // regular file, as a rewrite through a temporary file and a rename would do.
        EXPECT_EQ(after.st_ino, before.st_ino) << strange.name;
        EXPECT_EQ(dir_entries(box.path("/mnt/qkcli")), std::vector<std::string>{"qkcli.conf"});
    }
}

// The whole restore against stub tools: sed, cp and rm log and then do their work inside the
// sandbox; killall, sync and reboot only log. Pauses go into the same log. A stub logs its path
// and its arguments after one blank, so a call without arguments ends in a blank.
class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sed", "cp", "rm"}) box.stub(std::string("/bin/") + tool, exec_real(tool));
        box.stub("/bin/killall");
        box.stub("/bin/sync");
        box.stub("/sbin/reboot");
        // The whole log is read and written back with one line added, which places the pause
        // between the commands around it. The hook gets microseconds, so 3000000 is logged as
        // "sleep 3000ms".
        clock.on_sleep([this](size_t, uint64_t us) {
            box.write("/stub.log", box.stub_log() + "sleep " + std::to_string(us / 1000) + "ms\n");
        });
        // The values hold a slash, an ampersand and both kinds of quotes, characters that sed or a
        // shell would treat specially if a password were pasted into a command.
        box.write("/etc/default/keymond.conf",
                  "access_password=Acc/1&\nenable_password=En \"2\"\nmngshell_password=Mng '3'\n");
        box.write("/mnt/qkcli/qkcli.conf",
                  "password access a\npassword enable b\npassword mngshell c\n");
        // The nms__mask line is there to show that the two address edits leave their neighbours
        // alone.
        box.write("/mnt/rc.sh", "#!/bin/sh\nnms__ip=10.1.2.3\nnms__gw=10.1.2.254\nnms__mask=255.0.0.0\n");
        box.write("/etc/default/snmpd.conf", "factory snmpd\n");
        box.write("/mnt/snmpd.conf", "site snmpd\n");
        box.write("/etc/default/apps/etc/web_passwd", "factory web\n");
        box.write("/mnt/apps/etc/web_passwd", "site web\n");
        box.mkdir("/mnt/db");
    }
    // Gives the body of a stub that hands over to the real tool. Because of exec the tool's exit
    // status becomes the stub's, and "$@" passes each argument on unsplit. Without the tool the
    // stub fails with 127, the shell's status for a command not found.
    static std::string exec_real(const std::string& tool) {
        for (const char* dir : {"/usr/bin/", "/bin/"}) {
            if (::access((dir + tool).c_str(), X_OK) == 0) return "exec " + std::string(dir) + tool + " \"$@\"";
        }
        return "exit 127";
    }
    // The stub log with the sandbox root taken out of the paths.
    std::string log() const {
        std::string s = box.stub_log();
        // Erases the root wherever it occurs, several times in one line if need be, so that the
        // expected text can name plain paths although the sandbox's location varies.
        for (size_t at; (at = s.find(box.root())) != std::string::npos;) s.erase(at, box.root().size());
        return s;
    }

    // Declared before the clock and therefore destroyed after it: the sleep hook set on the clock
    // writes into this sandbox.
    Sandbox box;
    testing_support::FakeClock clock;
};

TEST_F(Restore, RunsTheSequenceInOrderThenReboots) {
    box.write("/mnt/db/a.db", "x");
    box.write("/mnt/db/b.db", "y");
    box.write("/var/log/sqlitedb.db3", "z");
    testing::internal::CaptureStdout();
    do_key_restore();
    const std::string out = testing::internal::GetCapturedStdout();

    // The order matters as much as the commands. svcguard is stopped before snmpd because it
    // restarts an snmpd it finds missing, and the databases are deleted only after both kills and
    // a pause. The password rewrite leaves no line here: it runs no logged command, so no password
    // shows up as an argument.
    EXPECT_EQ(log(),
              "/bin/sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ /mnt/rc.sh\n"
              "/bin/sed -i s/nms__gw=.*/nms__gw=192.168.0.1/ /mnt/rc.sh\n"
              "/bin/cp -a /etc/default/snmpd.conf /mnt/\n"
              "/bin/cp -a /etc/default/apps/etc/web_passwd /mnt/apps/etc/web_passwd\n"
              "/bin/killall svcguard\n"
              "/bin/killall snmpd\n"
              "sleep 3000ms\n"
              "/bin/rm -f /mnt/db/a.db /mnt/db/b.db\n"
              "/bin/rm -f /var/log/sqlitedb.db3\n"
              "/bin/sync \n"
              "sleep 6000ms\n"
              "/bin/sync \n"
              "/sbin/reboot \n");
    // An exact match, so a complaint from any step would fail the test even if the files came out
    // right.
    EXPECT_EQ(out, "\n\n\ndo_key_restore\r\ndo_key_reset\r\n");
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"),
              "password access Acc/1&\npassword enable En \"2\"\npassword mngshell Mng '3'\n");
    EXPECT_EQ(box.read("/mnt/rc.sh"),
              "#!/bin/sh\nnms__ip=192.168.0.88\nnms__gw=192.168.0.1\nnms__mask=255.0.0.0\n");
    EXPECT_EQ(box.read("/mnt/snmpd.conf"), "factory snmpd\n");
    EXPECT_EQ(box.read("/mnt/apps/etc/web_passwd"), "factory web\n");
    EXPECT_TRUE(dir_entries(box.path("/mnt/db")).empty());
    EXPECT_FALSE(box.exists("/var/log/sqlitedb.db3"));
}

TEST_F(Restore, EmptyDatabaseFolderAndMissingDatabaseStillReachTheReboot) {
    testing::internal::CaptureStdout();
    do_key_restore();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string l = log();
    // With no file to match, the shell leaves the pattern as it is and rm gets a literal "*". Its
    // -f makes a missing file no error, so the sequence goes on.
    const std::string tail =
        "sleep 3000ms\n/bin/rm -f /mnt/db/*\n/bin/rm -f /var/log/sqlitedb.db3\n/bin/sync \n"
        "sleep 6000ms\n/bin/sync \n/sbin/reboot \n";
    // Without this check a log shorter than the tail would make the unsigned subtraction below
    // wrap around.
    ASSERT_GE(l.size(), tail.size());
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
    // The last entry is the second password with a backslash before its quote, the form it would
    // take if escaped for a shell; the bare "Acc" catches the first one however its special
    // characters were treated.
    for (const char* secret : {"Acc/1&", "En \"2\"", "Mng '3'", "Acc", "En \\\"2"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(l.find(secret), std::string::npos) << secret;
    }
}

// The files the restore replaces, as the site had them; the factory copies are longer.
const std::string kSiteSnmpd(2500, 's');
// Longer than the 4096 bytes that one of the stubs below copies, so that such a copy is really cut
// short.
const std::string kFactorySnmpd(6022, 'f');
const std::string kSiteWeb = "admin:site\n";
const std::string kFactoryWeb(6022, 'w');
const std::string kSiteCli = "password access a\npassword enable b\npassword mngshell c\n";
const std::string kSiteScript = "#!/bin/sh\nnms__ip=10.1.2.3\nnms__gw=10.1.2.254\n";

// A restore that cannot be done whole is not done, or undone, and never reboots: each file ends
// as the factory's or as it was, nothing stops the watchdog, and the monitor is told.
class UnfinishedRestore : public Restore {
protected:
    void SetUp() override {
        // The base set-up has to run first: it writes short factory files, which the two long ones
        // then replace.
        Restore::SetUp();
        box.write("/etc/default/snmpd.conf", kFactorySnmpd);
        box.write("/etc/default/apps/etc/web_passwd", kFactoryWeb);
    }
    // The files under /mnt, in one text, to compare with what they should be.
    std::string files() const {
        // The order is fixed (CLI file, start-up script, snmpd, web password) and the parts are
        // joined by "|"; the expected texts in the tests are put together in the same order.
        std::string all;
        for (const char* f : {"/mnt/qkcli/qkcli.conf", "/mnt/rc.sh", "/mnt/snmpd.conf",
                              "/mnt/apps/etc/web_passwd"}) {
            std::string text;
            // Only a regular file is read: the strange ones are what the test put there.
            if (!appliance::read_regular(box.path(f), text, 1 << 20)) text = "(not read)";
            all += (all.empty() ? "" : "|") + text;
        }
        return all;
    }
    void write_site_files() const {
        box.write("/mnt/qkcli/qkcli.conf", kSiteCli);
        box.write("/mnt/rc.sh", kSiteScript);
        box.write("/mnt/snmpd.conf", kSiteSnmpd);
        box.write("/mnt/apps/etc/web_passwd", kSiteWeb);
        box.mkdir("/mnt/db");
    }
    // Runs the restore in a child (a blocked open would hold the test for ever); its result, its
    // output and the files it left go to files outside /mnt.
    int restore_in_child() {
        // Results: 1 rebooted, 0 not rebooted, 2 when the output could not be redirected, -1 when
        // the time limit ran out.
        const int result = testing_support::run_with_limit(
            [this] {
                if (!std::freopen(box.path("/out").c_str(), "w", stdout)) return 2;
                const bool rebooted = do_key_restore();
                // Flushed by hand so that the output file is complete however the child ends.
                std::fflush(stdout);
                box.write("/files", files());
                return rebooted ? 1 : 0;
            },
            std::chrono::seconds(10));
        out = box.read("/out");
        left = box.read("/files");
        return result;
    }
    // The log without its pauses, for tests that care only about which commands ran. Every line,
    // the last included, must end in a newline, as the stubs and the sleep hook write them,
    // because the end found is used unchecked.
    std::string commands() const {
        std::string l = log();
        std::string only;
        for (size_t at = 0; at < l.size();) {
            const size_t end = l.find('\n', at);
            const std::string line = l.substr(at, end - at);
            if (!line.starts_with("sleep")) only += line + "\n";
            at = end + 1;
        }
        return only;
    }
    std::string out, left;
};

const std::string kNewCli =
    "password access Acc/1&\npassword enable En \"2\"\npassword mngshell Mng '3'\n";
const std::string kNewScript = "#!/bin/sh\nnms__ip=192.168.0.88\nnms__gw=192.168.0.1\n";
const std::string kAddressEdits =
    "/bin/sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ /mnt/rc.sh\n"
    "/bin/sed -i s/nms__gw=.*/nms__gw=192.168.0.1/ /mnt/rc.sh\n";
const std::string kSnmpCopy = "/bin/cp -a /etc/default/snmpd.conf /mnt/\n";
const std::string kWebCopy =
    "/bin/cp -a /etc/default/apps/etc/web_passwd /mnt/apps/etc/web_passwd\n";
// The line of a restore that stopped after the first 0, 1, 2 or 3 of its steps, and the last.
const std::string kStoppedAfter[] = {
    "factory restore steps done: none; not done: passwords in /mnt/qkcli/qkcli.conf, address in "
    "/mnt/rc.sh, /mnt/snmpd.conf, /mnt/apps/etc/web_passwd, svcguard and snmpd stopped, "
    "databases removed\n",
    "factory restore steps done: passwords in /mnt/qkcli/qkcli.conf; not done: address in "
    "/mnt/rc.sh, /mnt/snmpd.conf, /mnt/apps/etc/web_passwd, svcguard and snmpd stopped, "
    "databases removed\n",
    "factory restore steps done: passwords in /mnt/qkcli/qkcli.conf, address in /mnt/rc.sh; not "
    "done: /mnt/snmpd.conf, /mnt/apps/etc/web_passwd, svcguard and snmpd stopped, databases "
    "removed\n",
    "factory restore steps done: passwords in /mnt/qkcli/qkcli.conf, address in /mnt/rc.sh, "
    "/mnt/snmpd.conf; not done: /mnt/apps/etc/web_passwd, svcguard and snmpd stopped, databases "
    "removed\n",
};
const std::string kNoReboot = "factory restore not finished, no reboot\r\n";

// On a full flash (here a small tmpfs of its own on /mnt): full from the start, the restore
// finds no room before its first command; filled while a copy runs, that copy is undone. On a
// read-only one the password file cannot be rewritten: the restore stops there, and nothing runs.
TEST_F(UnfinishedRestore, FullOrReadOnlyFlashLeavesEveryFileWhole) {
    const std::string mnt = box.path("/mnt");
    const std::string cp = exec_real("cp");
    enum Flash { full_before, filled_later, read_only };
    const struct {
        const char* what;
        Flash flash;
        std::string cp;  // the stub's body
        std::string message, commands, files;
        size_t done;  // steps
    } cases[] = {
        {"full from the start", full_before, cp, "no room for the factory restore beside ", "",
         kSiteCli + "|" + kSiteScript + "|" + kSiteSnmpd + "|" + kSiteWeb, 0},
        {"filled by the first copy", filled_later,
         "/bin/dd if=/dev/zero of='" + mnt + "/filler' bs=1024 2>/dev/null\n" + cp,
         "/mnt/snmpd.conf: not copied, kept as it was\n" , kAddressEdits + kSnmpCopy,
         kNewCli + "|" + kNewScript + "|" + kSiteSnmpd + "|" + kSiteWeb, 2},
        {"read-only", read_only, cp,
         "/mnt/qkcli/qkcli.conf: not rewritten: Read-only file system\n", "",
         kSiteCli + "|" + kSiteScript + "|" + kSiteSnmpd + "|" + kSiteWeb, 0},
    };
    for (const auto& c : cases) {
        box.stub("/bin/cp", c.cp);
        ::unlink(box.path("/stub.log").c_str());
        int result = -2;
        auto outcome = full_fs::in_private_tmpfs(mnt, 64, box.path("/why"), [&] {
            write_site_files();
            if (c.flash == full_before) full_fs::fill(mnt);
            if (c.flash == read_only &&
                ::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 201;
            result = restore_in_child();
            return result < 0 ? 200 : result;
        });
        if (!outcome.made) GTEST_SKIP() << "no private tmpfs here (needs root): " << outcome.why_not;
        out = box.read("/out");
        left = box.read("/files");
        EXPECT_EQ(outcome.status, 0)
            << c.what << " (1: rebooted, 200: still running after 10 s, 201: not read-only)";
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_TRUE(out.ends_with(kStoppedAfter[c.done] + kNoReboot)) << c.what << ": " << out;
        EXPECT_EQ(commands(), c.commands) << c.what;
        EXPECT_TRUE(left == c.files) << c.what << ": " << left.size() << " bytes in all";
    }
}

// A failed step stops the restore before the watchdog is stopped, with a line naming the steps
// done and not done; the file of a failed copy is put back as it was, whatever the copy left.
// Once the cause is gone, a restore again finishes the job and reboots.
TEST_F(UnfinishedRestore, FailedStepStopsBeforeTheWatchdogAndARestoreAgainFinishes) {
    const std::string cp = exec_real("cp");
    const std::string site = kSiteCli + "|" + kSiteScript + "|" + kSiteSnmpd + "|" + kSiteWeb;
    const struct {
        const char* what;
        const char* tool;
        std::string body;
        std::string message, commands, files;
        size_t done;  // steps
    } cases[] = {
        {"address edit fails", "/bin/sed", "exit 4", "/mnt/rc.sh: not edited\n",
         kAddressEdits.substr(0, kAddressEdits.find('\n') + 1),
         kNewCli + "|" + kSiteScript + "|" + kSiteSnmpd + "|" + kSiteWeb, 1},
        {"copy cut short, success status", "/bin/cp", "/usr/bin/head -c 4096 \"$2\" > \"$3\"snmpd.conf",
         "/mnt/snmpd.conf: not copied, kept as it was\n", kAddressEdits + kSnmpCopy,
         kNewCli + "|" + kNewScript + "|" + kSiteSnmpd + "|" + kSiteWeb, 2},
        {"second copy fails", "/bin/cp", "case $3 in *web_passwd) exit 1;; esac\n" + cp,
         "/mnt/apps/etc/web_passwd: not copied, kept as it was\n",
         kAddressEdits + kSnmpCopy + kWebCopy,
         kNewCli + "|" + kNewScript + "|" + kFactorySnmpd + "|" + kSiteWeb, 3},
    };
    auto real_tools = [this] {
        for (const char* tool : {"sed", "cp"}) box.stub(std::string("/bin/") + tool, exec_real(tool));
    };
    for (const auto& c : cases) {
        write_site_files();
        real_tools();
        box.stub(c.tool, c.body);
        ::unlink(box.path("/stub.log").c_str());
        EXPECT_EQ(restore_in_child(), 0) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_TRUE(out.ends_with(c.message + kStoppedAfter[c.done] + kNoReboot)) << c.what << ": " << out;
        EXPECT_EQ(commands(), c.commands) << c.what;
        EXPECT_TRUE(left == c.files) << c.what << ": " << left.size() << " bytes in all";
        EXPECT_EQ(dir_entries(box.path("/mnt/apps/etc")), std::vector<std::string>{"web_passwd"})
            << c.what;

        real_tools();
        EXPECT_EQ(restore_in_child(), 1) << c.what << ": " << out;
        EXPECT_TRUE(left == kNewCli + "|" + kNewScript + "|" + kFactorySnmpd + "|" + kFactoryWeb)
            << c.what << ": " << left.size() << " bytes in all";
        EXPECT_EQ(dir_entries(box.path("/mnt/apps/etc")), std::vector<std::string>{"web_passwd"})
            << c.what;
    }
}

// Anything but a regular file where the restore writes, or in place of a factory copy, stops it
// before its first command (sed would wait on a FIFO for ever, cp would copy into a folder or
// through a link, or wait on a FIFO). A strange factory copy used to be left out without a word,
// and the board rebooted with the site's web password as if it had been reset.
TEST_F(UnfinishedRestore, StrangeFilesNeverHoldTheRestore) {
    const char* const places[] = {
        "/mnt/qkcli/qkcli.conf", "/mnt/rc.sh", "/mnt/snmpd.conf", "/mnt/apps/etc/web_passwd",
        "/etc/default/snmpd.conf", "/etc/default/apps/etc/web_passwd",
    };
    for (const char* place : places) {
        for (const auto& strange : testing_support::kStrangeFiles) {
            const std::string what = std::string(place) + " " + strange.name;
            write_site_files();
            box.write("/etc/default/snmpd.conf", kFactorySnmpd);
            box.write("/etc/default/apps/etc/web_passwd", kFactoryWeb);
            testing_support::make_strange_file(box.path(place), strange.kind);
            struct stat before{};
            ASSERT_EQ(::lstat(box.path(place).c_str(), &before), 0) << what;
            ::unlink(box.path("/stub.log").c_str());
            const int result = restore_in_child();
            struct stat after{};
            ASSERT_EQ(::lstat(box.path(place).c_str(), &after), 0) << what;
            EXPECT_EQ(after.st_ino, before.st_ino) << what;
            EXPECT_EQ(result, 0) << what << " (1: rebooted, -1: still running after 10 s)";
            EXPECT_TRUE(out.ends_with(std::string(place) + " is not a regular file\n" +
                                      kStoppedAfter[0] + kNoReboot))
                << what << ": " << out;
            EXPECT_EQ(commands(), "") << what;
            if (strange.kind == testing_support::StrangeKind::directory)
                ::rmdir(box.path(place).c_str());
            else
                ::unlink(box.path(place).c_str());
        }
    }
}

}  // namespace
