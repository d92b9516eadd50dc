// keymond -f in a sandbox, the driver played by the preloaded stand-in (key level file, LED log),
// every tool it runs a logging stub.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/full_fs.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

class Keymond : public ::testing::Test {
protected:
    void SetUp() override {
        // Under ASan the preloaded stand-in comes before the sanitizer runtime; that order is
        // intended here. Other builds ignore the variable.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string opts = asan && *asan ? std::string(asan) + ":" : "";
        setenv("ASAN_OPTIONS", (opts + "verify_asan_link_order=0").c_str(), 1);
        for (const char* tool : {"/sbin/reboot", "/bin/sync", "/bin/killall", "/bin/sed", "/bin/cp",
                                 "/bin/rm"})
            box.stub(tool);
    }

    std::unique_ptr<Process> start() {
        return std::make_unique<Process>(
            std::vector<std::string>{testing_support::bin_path("keymond"), "-f"},
            std::vector<std::string>{"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) +
                                     "/libsmi_driver_stub.so"});
    }
    void key(const char* level) const { box.write("/dev/smi_bus.key", level); }
    size_t led_writes() const {
        const std::string log = box.read("/dev/smi_bus.led");
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    size_t logged(const std::string& line) const {
        const std::string log = box.stub_log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Holds the key until the monitor waits for the release, which it does without writing the
    // LED; false when that did not come in time.
    bool long_press() const {
        key("0\n");
        size_t last = led_writes();
        auto still_since = std::chrono::steady_clock::now();
        return wait_until(
            [&] {
                const size_t now = led_writes();
                if (now != last) {
                    last = now;
                    still_since = std::chrono::steady_clock::now();
                }
                return now > 0 && std::chrono::steady_clock::now() - still_since > 1200ms;
            },
            20s);
    }

    Sandbox box;
};

TEST_F(Keymond, WithoutDriverReportsAndEndsWith255) {
    auto p = start();
    EXPECT_EQ(p->wait_exit(10s), 255);
    EXPECT_EQ(p->output(), "driver failed.No such file or directory\n");
    EXPECT_EQ(box.stub_log(), "");
}

// A factory restore that a power cut stopped in the middle of a copy: at the next start the old
// file is back in place of the copy's first bytes, and no temporary file is left; a file that
// merely has a temporary file's length of name is not one.
TEST_F(Keymond, ARestoreCutShortByAPowerCutIsUndoneAtStart) {
    box.write("/dev/smi_bus", "");
    box.write("/etc/default/snmpd.conf", "factory settings\n");
    box.write("/mnt/snmpd.conf", "facto");
    box.write("/mnt/snmpd.conf.aside-Q1w2E3", "the operator's settings\n");
    box.write("/etc/default/apps/etc/web_passwd", "factory\n");
    box.write("/mnt/apps/etc/web_passwd", "factory\n");
    box.write("/mnt/apps/etc/web_passwd.aside-a1B2c3", "old\n");
    box.write("/mnt/qkcli/qkcli.conf", "kept\n");
    box.write("/mnt/qkcli/qkcli.conf.new-Z9y8X7", "half");
    box.write("/mnt/qkcli/qkcli.confbackup", "the operator's copy\n");
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();
    EXPECT_NE(p->output().find("/mnt/snmpd.conf: a factory restore was cut short, the old file is back\n"),
              std::string::npos)
        << p->output();
    EXPECT_EQ(box.read("/mnt/snmpd.conf"), "the operator's settings\n");
    EXPECT_FALSE(box.exists("/mnt/snmpd.conf.aside-Q1w2E3"));
    EXPECT_EQ(box.read("/mnt/apps/etc/web_passwd"), "factory\n") << "that copy had finished";
    EXPECT_FALSE(box.exists("/mnt/apps/etc/web_passwd.aside-a1B2c3"));
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), "kept\n");
    EXPECT_FALSE(box.exists("/mnt/qkcli/qkcli.conf.new-Z9y8X7"));
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.confbackup"), "the operator's copy\n") << "not ours to remove";
    EXPECT_EQ(box.stub_log(), "") << "nothing run: no reboot, no restore";
}

TEST_F(Keymond, ShortPressRebootsOnceAndGoesOn) {
    box.write("/dev/smi_bus", "");
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();
    ASSERT_TRUE(wait_until([&] { return led_writes() >= 2; }, 10s));

    Process press({"/bin/sh", std::string(APPLIANCE_SOURCE_DIR) + "/sim/smi_driver/press_key.sh",
                   "short"});
    ASSERT_EQ(press.wait_exit(10s), 0);
    ASSERT_TRUE(p->wait_for("do_key_reset\r\n", 5s)) << p->output();
    ASSERT_TRUE(wait_until([&] { return logged("/sbin/reboot") == 1; }, 5s));

    const size_t leds = led_writes();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(p->running());
    EXPECT_GT(led_writes(), leds);
    EXPECT_EQ(box.stub_log(), "/sbin/reboot \n");
    EXPECT_EQ(p->count("do_key_reset"), 1u);
    EXPECT_EQ(p->count("do_key_restore"), 0u);
}

// A pipe whose reader has gone in place of the output: the line of the press fails with EPIPE,
// and keymond neither dies of the SIGPIPE nor skips the reboot, and goes on sampling.
TEST_F(Keymond, AnOutputWhoseReaderHasGoneIsDroppedAndTheMonitorGoesOn) {
    box.write("/dev/smi_bus", "");
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();
    p->close_output();

    key("0\n");
    std::this_thread::sleep_for(1200ms);
    key("1\n");
    ASSERT_TRUE(wait_until([&] { return logged("/sbin/reboot") == 1; }, 5s)) << box.stub_log();
    const size_t leds = led_writes();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(p->running());
    EXPECT_GT(led_writes(), leds);
}

// A root written with trailing slashes names the same driver, and the tools keymond runs get no
// preloaded stand-in of their own.
TEST_F(Keymond, RootWithTrailingSlashAndToolsWithoutThePreload) {
    box.write("/dev/smi_bus", "");
    box.stub("/sbin/reboot", "echo \"preload=${LD_PRELOAD-unset}\" >> '" + box.root() + "/stub.log'");
    setenv("APPLIANCE_ROOT", (box.root() + "//").c_str(), 1);
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();
    ASSERT_TRUE(wait_until([&] { return led_writes() >= 2; }, 10s));

    key("0\n");
    std::this_thread::sleep_for(1200ms);
    key("1\n");
    ASSERT_TRUE(p->wait_for("do_key_reset\r\n", 5s)) << p->output();
    ASSERT_TRUE(wait_until([&] { return logged("preload=") == 1; }, 5s)) << box.stub_log();
    EXPECT_EQ(box.stub_log(), "/sbin/reboot \npreload=unset\n");
}

TEST_F(Keymond, LongPressRestoresRebootsAndEndsWith0) {
    box.write("/dev/smi_bus", "");
    box.write("/etc/default/keymond.conf",
              "access_password=Ac/c&1\nenable_password=En \"b\" 2\nmngshell_password=Mn's 3\n");
    box.write("/mnt/qkcli/qkcli.conf", "password access x\npassword enable y\npassword mngshell z\n");
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();

    ASSERT_TRUE(long_press());
    EXPECT_EQ(p->count("do_key_reset"), 0u);
    key("1\n");

    // Two pauses of 3 s and 6 s, then the reboot and the end.
    EXPECT_EQ(p->wait_exit(30s), 0) << p->output();
    const std::string out = p->output();
    EXPECT_NE(out.find("\n\n\ndo_key_restore\r\n"), std::string::npos) << out;
    EXPECT_EQ(p->count("do_key_reset\r\n"), 1u);

    const std::string log = box.stub_log();
    const size_t svcguard = log.find("/bin/killall svcguard");
    const size_t snmpd = log.find("/bin/killall snmpd");
    const size_t db = log.find("/bin/rm -f " + box.root() + "/mnt/db/*");
    const size_t sqlite = log.find("/bin/rm -f " + box.root() + "/var/log/sqlitedb.db3");
    ASSERT_NE(svcguard, std::string::npos) << log;
    EXPECT_LT(svcguard, snmpd);
    EXPECT_LT(snmpd, db);
    EXPECT_LT(db, sqlite);
    EXPECT_NE(sqlite, std::string::npos);
    EXPECT_EQ(logged("/sbin/reboot"), 1u);
    EXPECT_EQ(log.substr(log.size() - std::string("/sbin/reboot \n").size()), "/sbin/reboot \n");

    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"),
              "password access Ac/c&1\npassword enable En \"b\" 2\npassword mngshell Mn's 3\n");
    for (const char* secret : {"Ac/c", "En \"b", "Mn's"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A FIFO where the restore would copy the SNMP agent's settings: the restore stops before its
// first command, says so and does not reboot; the monitor goes on, and a short press reboots.
TEST_F(Keymond, RestoreThatCannotBeDoneDoesNotRebootAndTheMonitorGoesOn) {
    box.write("/dev/smi_bus", "");
    box.write("/etc/default/keymond.conf", "access_password=A\n");
    box.write("/mnt/qkcli/qkcli.conf", "password access x\n");
    box.write("/etc/default/snmpd.conf", "factory\n");
    testing_support::make_strange_file(box.path("/mnt/snmpd.conf"),
                                       testing_support::StrangeKind::fifo_without_writer);
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();
    ASSERT_TRUE(long_press());
    key("1\n");
    ASSERT_TRUE(p->wait_for("factory restore not finished, no reboot\r\n", 10s)) << p->output();
    EXPECT_NE(p->output().find("/mnt/snmpd.conf is not a regular file\n"), std::string::npos)
        << p->output();
    EXPECT_EQ(box.stub_log(), "");
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), "password access x\n");

    Process press({"/bin/sh", std::string(APPLIANCE_SOURCE_DIR) + "/sim/smi_driver/press_key.sh",
                   "short"});
    ASSERT_EQ(press.wait_exit(10s), 0);
    ASSERT_TRUE(p->wait_for("do_key_reset\r\n", 5s)) << p->output();
    ASSERT_TRUE(wait_until([&] { return logged("/sbin/reboot") == 1; }, 5s));
    EXPECT_EQ(box.stub_log(), "/sbin/reboot \n");
    EXPECT_TRUE(p->running());
}

// A long press on a full flash (here a small tmpfs of its own on /mnt, in a mount namespace of
// the test's own) cut the SNMP agent's settings and the web passwords at 4096 of 6022 bytes and
// rebooted as if the restore had worked. Now it finds no room before its first command, leaves
// every file as it was and does not reboot.
TEST_F(Keymond, FullFlashRestoreIsNotDoneAndCutsNothing) {
    box.write("/dev/smi_bus", "");
    box.write("/etc/default/keymond.conf", "access_password=A\n");
    box.write("/etc/default/snmpd.conf", std::string(6022, 'f'));
    box.write("/etc/default/apps/etc/web_passwd", std::string(6022, 'w'));
    // The real tools, which cut a copy short on a full file system.
    box.link_tool("cp");
    box.link_tool("sed");
    const std::string site = "password access x\n|nms__ip=10.0.0.1\n|" + std::string(2500, 's') +
                             "|admin:site\n";
    auto files = [this] {
        return box.read("/mnt/qkcli/qkcli.conf") + "|" + box.read("/mnt/rc.sh") + "|" +
               box.read("/mnt/snmpd.conf") + "|" + box.read("/mnt/apps/etc/web_passwd");
    };
    // Gtest assertions do not work in the namespace's process: it answers through its status.
    auto outcome = full_fs::in_private_tmpfs(box.path("/mnt"), 64, box.path("/why"), [&] {
        box.write("/mnt/qkcli/qkcli.conf", "password access x\n");
        box.write("/mnt/rc.sh", "nms__ip=10.0.0.1\n");
        box.write("/mnt/snmpd.conf", std::string(2500, 's'));
        box.write("/mnt/apps/etc/web_passwd", "admin:site\n");
        full_fs::fill(box.path("/mnt"));
        auto p = start();
        if (!p->wait_for("driver success,", 10s) || !long_press()) return 2;
        key("1\n");
        const bool reported = p->wait_for("factory restore not finished, no reboot\r\n", 10s);
        box.write("/out", p->output());
        box.write("/files", files());
        return reported ? 0 : 3;
    });
    if (!outcome.made) GTEST_SKIP() << "no private tmpfs here (needs root): " << outcome.why_not;
    EXPECT_EQ(outcome.status, 0) << box.read("/out");
    EXPECT_NE(box.read("/out").find("no room for the factory restore beside "), std::string::npos)
        << box.read("/out");
    EXPECT_TRUE(box.read("/files") == site) << box.read("/files").size() << " bytes in all";
    EXPECT_EQ(box.stub_log(), "");
}

// A restore that stopped says what it did and did not do, does not reboot, and a long press again
// finishes it once the cause is gone. A FIFO in place of the factory web password used to be
// skipped without a line, and the board rebooted as if reset with the site's password in place.
struct StoppedRestore {
    const char* name;
    bool fifo;             // in place of the factory web password at the first press
    bool copy_fails;       // the web password's copy fails at the first press
    const char* lines;     // before "factory restore not finished, no reboot"
    const char* site_cli;  // qkcli.conf after the first press
};

const StoppedRestore kStoppedRestores[] = {
    {"fifo_as_the_factory_web_password", true, false,
     "/etc/default/apps/etc/web_passwd is not a regular file\n"
     "factory restore steps done: none; not done: passwords in /mnt/qkcli/qkcli.conf, address in "
     "/mnt/rc.sh, /mnt/snmpd.conf, /mnt/apps/etc/web_passwd, svcguard and snmpd stopped, "
     "databases removed\n",
     "password access x\n"},
    {"web_password_copy_fails", false, true,
     "/mnt/apps/etc/web_passwd: not copied, kept as it was\n"
     "factory restore steps done: passwords in /mnt/qkcli/qkcli.conf, address in /mnt/rc.sh, "
     "/mnt/snmpd.conf; not done: /mnt/apps/etc/web_passwd, svcguard and snmpd stopped, databases "
     "removed\n",
     "password access A\n"},
};

class KeymondStoppedRestore : public Keymond, public ::testing::WithParamInterface<StoppedRestore> {};

TEST_P(KeymondStoppedRestore, SaysWhatWasDoneAndALongPressAgainFinishesIt) {
    const StoppedRestore& c = GetParam();
    const std::string copy = "exec /bin/cp \"$@\"";
    box.write("/dev/smi_bus", "");
    box.write("/etc/default/keymond.conf", "access_password=A\n");
    box.write("/mnt/qkcli/qkcli.conf", "password access x\n");
    box.write("/mnt/rc.sh", "nms__ip=10.0.0.1\n");
    box.write("/etc/default/snmpd.conf", "factory snmpd\n");
    box.write("/mnt/snmpd.conf", "site snmpd\n");
    box.write("/mnt/apps/etc/web_passwd", "admin:site\n");
    box.write("/etc/default/apps/etc/web_passwd", "admin:factory\n");
    if (c.fifo) {
        testing_support::make_strange_file(box.path("/etc/default/apps/etc/web_passwd"),
                                           testing_support::StrangeKind::fifo_without_writer);
    }
    box.stub("/bin/sed", "exec /bin/sed \"$@\"");
    box.stub("/bin/cp", c.copy_fails ? "case $3 in *web_passwd) exit 1;; esac\n" + copy : copy);
    auto p = start();
    ASSERT_TRUE(p->wait_for("driver success,", 10s)) << p->output();
    ASSERT_TRUE(long_press());
    key("1\n");
    const std::string stopped = "factory restore not finished, no reboot\r\n";
    ASSERT_TRUE(p->wait_for(stopped, 10s)) << p->output();
    EXPECT_NE(p->output().find(c.lines + stopped), std::string::npos) << p->output();
    EXPECT_EQ(logged("/sbin/reboot"), 0u);
    EXPECT_EQ(logged("killall"), 0u);
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), c.site_cli);
    EXPECT_EQ(box.read("/mnt/apps/etc/web_passwd"), "admin:site\n");

    if (c.fifo) {
        ::unlink(box.path("/etc/default/apps/etc/web_passwd").c_str());
        box.write("/etc/default/apps/etc/web_passwd", "admin:factory\n");
    }
    box.stub("/bin/cp", copy);
    ASSERT_TRUE(long_press());
    key("1\n");
    EXPECT_EQ(p->wait_exit(30s), 0) << p->output();
    EXPECT_EQ(p->count(stopped), 1u);
    EXPECT_EQ(logged("/sbin/reboot"), 1u);
    EXPECT_EQ(box.read("/mnt/qkcli/qkcli.conf"), "password access A\n");
    EXPECT_EQ(box.read("/mnt/rc.sh"), "nms__ip=192.168.0.88\n");
    EXPECT_EQ(box.read("/mnt/snmpd.conf"), "factory snmpd\n");
    EXPECT_EQ(box.read("/mnt/apps/etc/web_passwd"), "admin:factory\n");
}

INSTANTIATE_TEST_SUITE_P(Keymond, KeymondStoppedRestore, ::testing::ValuesIn(kStoppedRestores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
