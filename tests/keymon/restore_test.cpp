#include "keymon/restore.h"

#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using testing_support::Sandbox;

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

struct PasswordCase {
    const char* name;
    const char* settings;  // /etc/default/keymond.conf, nullptr for none
    const char* before;    // /mnt/qkcli/qkcli.conf
    const char* after;
    std::vector<std::string> messages;  // keys the output must name
};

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
    if (c.settings) box.write("/etc/default/keymond.conf", c.settings);
    box.write("/mnt/qkcli/qkcli.conf", c.before);
    testing::internal::CaptureStdout();
    restore_cli_passwords();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), c.after);
    for (const std::string& key : c.messages) EXPECT_NE(out.find(key), std::string::npos) << key;
    for (const char* secret : {"a/b&c", "it's", "p w  d", "N1", "x password enable y", "old"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(dir_entries(box.path("/mnt/qkcli")), std::vector<std::string>{"qkcli.conf"});
}

INSTANTIATE_TEST_SUITE_P(Cli, Passwords, ::testing::ValuesIn(kPasswords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliPasswords, KeepsModeAndLeavesMissingFileMissing) {
    Sandbox box;
    box.write("/etc/default/keymond.conf", "access_password=A\n");
    box.write("/mnt/qkcli/qkcli.conf", "password access old\n", 0640);
    EXPECT_EQ(restore_cli_passwords(), 0);
    struct stat st{};
    ASSERT_EQ(::stat(box.path("/mnt/qkcli/qkcli.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), "password access A\n");

    ::unlink(box.path("/mnt/qkcli/qkcli.conf").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(restore_cli_passwords(), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(box.exists("/mnt/qkcli/qkcli.conf"));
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
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const int result = testing_support::run_with_limit(
            [] {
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
        clock.on_sleep([this](size_t, uint64_t us) {
            box.write("/stub.log", box.stub_log() + "sleep " + std::to_string(us / 1000) + "ms\n");
        });
        box.write("/etc/default/keymond.conf",
                  "access_password=Acc/1&\nenable_password=En \"2\"\nmngshell_password=Mng '3'\n");
        box.write("/mnt/qkcli/qkcli.conf",
                  "password access a\npassword enable b\npassword mngshell c\n");
        box.write("/mnt/rc.sh", "#!/bin/sh\nnms__ip=10.1.2.3\nnms__gw=10.1.2.254\nnms__mask=255.0.0.0\n");
        box.write("/etc/default/snmpd.conf", "factory snmpd\n");
        box.write("/mnt/snmpd.conf", "site snmpd\n");
        box.write("/etc/default/apps/etc/web_passwd", "factory web\n");
        box.write("/mnt/apps/etc/web_passwd", "site web\n");
        box.mkdir("/mnt/db");
    }
    static std::string exec_real(const std::string& tool) {
        for (const char* dir : {"/usr/bin/", "/bin/"}) {
            if (::access((dir + tool).c_str(), X_OK) == 0) return "exec " + std::string(dir) + tool + " \"$@\"";
        }
        return "exit 127";
    }
    // The stub log with the sandbox root taken out of the paths.
    std::string log() const {
        std::string s = box.stub_log();
        for (size_t at; (at = s.find(box.root())) != std::string::npos;) s.erase(at, box.root().size());
        return s;
    }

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
    const std::string tail =
        "sleep 3000ms\n/bin/rm -f /mnt/db/*\n/bin/rm -f /var/log/sqlitedb.db3\n/bin/sync \n"
        "sleep 6000ms\n/bin/sync \n/sbin/reboot \n";
    ASSERT_GE(l.size(), tail.size());
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
    for (const char* secret : {"Acc/1&", "En \"2\"", "Mng '3'", "Acc", "En \\\"2"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(l.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
