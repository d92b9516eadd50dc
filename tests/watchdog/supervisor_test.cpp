#include "watchdog/supervisor.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/command.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"
#include "tests/support/full_fs.h"

namespace {

using testing_support::FakeClock;
using testing_support::Sandbox;

// A listing is built by joining this header with process lines. The probes skip the first line, so
// a listing without a header would lose its first process.
const std::string kHeader = "  PID USER       VSZ STAT COMMAND\n";
const std::string kSnmpd = "  812 admin     4312 S    /mnt/bin/snmpd\n";
const std::string kHttpd = "  813 admin     2208 S    /mnt/bin/httpd_qn\n";
const std::string kAppd = "  950 admin     1880 S    /mnt/bin/appd_qn\n";

// Records every command and pause in one list; "/bin/ps" prints the current listing, or cannot
// be started while `ps_fails` is set.
class FakeRunner final : public appliance::CommandRunner {
public:
    // Installs itself as the runner for all commands, and the destructor takes it out again, so
    // the supervisor must not run a command outside this object's lifetime.
    FakeRunner(const Sandbox& box, std::vector<std::string>& events) : box_(box), events_(events) {
        appliance::set_commands(this);
    }
    ~FakeRunner() override { appliance::set_commands(nullptr); }

    // Nothing is started and the listing does not change, so a "restarted" program stays missing
    // and the next cycle counts a new miss. The result 0 reports success to the supervisor.
    int run(std::string_view line) override {
        events_.push_back("run " + std::string(line));
        return 0;
    }
    FILE* open_read(std::string_view line) override {
        events_.push_back("read " + std::string(line));
        if (ps_fails) {
            // The probe prints the text of errno, so a definite value is needed here; EMFILE gives
            // the "Too many open files" that ProbeWithoutAProcessList expects.
            errno = EMFILE;
            return nullptr;
        }
        // Going through a file gives the probe a real stream, so its reading in pieces is
        // exercised as with a pipe. The file is rewritten at each open and therefore shows the
        // listing as it is at that moment.
        box_.write("/ps.out", listing);
        return std::fopen(box_.path("/ps.out").c_str(), "r");
    }
    int close_read(FILE* stream) override { return std::fclose(stream); }

    std::string listing;
    bool ps_fails = false;

private:
    // Both are references to members of the fixture, which must outlive the runner.
    const Sandbox& box_;
    std::vector<std::string>& events_;
};

// Start-up detaches through this in every test: a real detach would fork the test program.
int g_detach_calls;
// Both arguments packed into one number: (1, 0) gives 10, (0, 1) gives 1 and (0, 0) gives 0. The
// fixture sets -1, which stands for "not called".
int g_detach_args;
int record_detach(int nochdir, int noclose) {
    ++g_detach_calls;
    g_detach_args = nochdir * 10 + noclose;
    return 0;
}

// Common state for all the tests: a fresh sandbox, zeroed supervisor globals, a listing with all
// three programs present, and a detach function that only records its call.
class Supervisor : public ::testing::Test {
protected:
    Supervisor() : runner(box, events) {
        // These globals outlive a test. A miss count left over from an earlier test would make a
        // restart come one or two cycles early.
        phone_app.run_enable = 0;
        app_program_exist = 0;
        run_front = 0;
        snmpd_restart_count = httpd_restart_count = appd_restart_count = 0;
        snmpd_failed_cnt = httpd_failed_cnt = appd_failed_cnt = 0;
        // Pauses go into the same list as the commands, so their position between two commands can
        // be checked as well as their length.
        clock.on_sleep([this](size_t, uint64_t us) { events.push_back("sleep " + std::to_string(us)); });
        runner.listing = kHeader + kSnmpd + kHttpd + kAppd;
        g_detach_calls = 0;
        g_detach_args = -1;
        set_detach(record_detach);
    }
    ~Supervisor() override { set_detach(nullptr); }

    // Runs `fn` and returns what it printed on standard output.
    template <typename F>
    std::string output_of(F fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    void start(std::vector<const char*> argv) {
        // The program name takes the place of argv[0], so callers pass only the real arguments:
        // start({"-f"}) gives an argument count of 2.
        argv.insert(argv.begin(), "svcguard");
        svcguard_start(static_cast<int>(argv.size()), argv.data());
    }
    size_t count(const std::string& event) const {
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    Sandbox box;
    FakeClock clock;
    std::vector<std::string> events;
    // Declared after box and events because it is built from references to them; members are
    // destroyed in reverse order, so it also goes first.
    FakeRunner runner;
};

TEST_F(Supervisor, ProbeReadsTheListAfterItsHeaderInPieces) {
    // With 505 characters of padding, the first piece ends after "/bin/s" (505 + 6 = 511) and
    // neither piece holds the whole name. Six more characters push the name entirely into the
    // second piece; padding of 501 lets its 10 characters end exactly at 511.
    const std::string pad(505, 'x');  // a line's first piece holds 511 characters
    const struct {
        const char* what;
        std::string listing;
        int result;
    } cases[] = {
        {"listed", kHeader + kHttpd + kSnmpd, 0},
        {"not listed", kHeader + kHttpd + kAppd, -1},
        {"empty listing", "", -1},
        {"header only", kHeader, -1},
        {"pattern only in the header", "PID COMMAND /bin/snmpd\n" + kHttpd, -1},
        {"command line merely contains it", kHeader + "  77 root  900 S  /usr/bin/snmpd -c x\n", 0},
        {"no line feed at the end", kHeader + "  77 root  /mnt/bin/snmpd", 0},
        {"case differs", kHeader + "  77 root  /MNT/BIN/SNMPD\n", -1},
        {"cut across two pieces", kHeader + pad + "/bin/snmpd\n", -1},
        {"wholly in the second piece", kHeader + pad + "012345/bin/snmpd\n", 0},
        {"wholly in the first piece", kHeader + pad.substr(0, 501) + "/bin/snmpd\n", 0},
    };
    for (const auto& c : cases) {
        runner.listing = c.listing;
        EXPECT_EQ(get_ps_snmpd(), c.result) << c.what;
    }
    runner.listing = kHeader + kSnmpd;
    EXPECT_EQ(get_ps_snmpd(), 0);
    EXPECT_EQ(get_ps_httpd(), -1);
    EXPECT_EQ(get_ps_appd(), -1);
    runner.listing = kHeader + kHttpd + kAppd;
    EXPECT_EQ(get_ps_snmpd(), -1);
    EXPECT_EQ(get_ps_httpd(), 0);
    EXPECT_EQ(get_ps_appd(), 0);
    // Each probe opens the process list exactly once: 11 cases and the 6 single probes make 17
    // reads.
    EXPECT_EQ(count("read /bin/ps"), std::size(cases) + 6);
}

TEST_F(Supervisor, ProbeWithoutAProcessList) {
    runner.ps_fails = true;
    int result = 0;
    EXPECT_EQ(output_of([&] { result = get_ps_httpd(); }), "popen err,Too many open files\n");
    // A missing list gives -2, distinct from the -1 of a program not listed, so that the cycle can
    // leave its miss count alone.
    EXPECT_EQ(result, -2);
}

// One letter per cycle for the SNMP agent: F listed, M missing, E no process list. '*' marks
// the cycles that restart it.
TEST_F(Supervisor, MissRule) {
    const struct {
        const char* probes;
        const char* restarts;
    } cases[] = {
        {"MMM", "  *"},
        {"MMFMM", "     "},
        {"MMEM", "   *"},
        {"MEMEM", "    *"},
        {"EEEEE", "     "},
        {"MMMMMM", "  *  *"},
        {"MMMFMMFMMM", "  *      *"},
    };
    for (const auto& c : cases) {
        // Without this, misses would carry over between cases: "MMFMM" ends with two, and the next
        // case would restart at its first M.
        snmpd_failed_cnt = 0;
        std::string restarts;
        for (const char* p = c.probes; *p; ++p) {
            // E neither adds a miss nor clears the count, so "MMEM" restarts in its fourth cycle;
            // F clears it, so "MMFMM" never reaches three. After a restart the count begins again,
            // hence the second star of "MMMMMM" in cycle six.
            runner.ps_fails = *p == 'E';
            runner.listing = kHeader + (*p == 'F' ? kSnmpd : "") + kHttpd;
            // The event list grows over all cases, so a restart shows as an increase during this
            // one cycle.
            size_t before = count("run /mnt/bin/snmpd");
            output_of(svcguard_cycle);
            restarts += count("run /mnt/bin/snmpd") > before ? '*' : ' ';
        }
        EXPECT_EQ(restarts, c.restarts) << c.probes;
    }
}

TEST_F(Supervisor, SnmpAgentRestartStopsNtpdAndSyslogdFirstAndCounts) {
    // Turns on the trace lines, which are otherwise not printed; start() is not called here.
    run_front = 1;
    runner.listing = kHeader + kHttpd;
    std::string out;
    for (int cycle = 0; cycle < 3; ++cycle) out += output_of(svcguard_cycle);
    EXPECT_EQ(out,
              "get_ps_snmpd ret -1\nget_ps_httpd ret 0\n"
              "get_ps_snmpd ret -1\nget_ps_httpd ret 0\n"
              "Restart snmpd 0\nget_ps_snmpd ret -1\nget_ps_httpd ret 0\n");
    // The first read is the agent's probe and the last is the web server's, so the whole restart
    // with its pauses happens before the next program is looked at. The cloud agent is not probed,
    // as app_program_exist is 0.
    const std::vector<std::string> third_cycle = {
        "sleep 6000000",
        "read /bin/ps",
        "run killall -9 ntpd 2>/dev/null",
        "sleep 200000",
        "run killall -9 syslogd 2>/dev/null",
        "sleep 5000000",
        "run /mnt/bin/snmpd",
        "read /bin/ps",
    };
    ASSERT_GE(events.size(), third_cycle.size());
    EXPECT_EQ(std::vector<std::string>(events.end() - third_cycle.size(), events.end()), third_cycle);
    EXPECT_EQ(box.read("/var/log/snmpd_restart_cnt.log"), "1\n");

    for (int cycle = 0; cycle < 3; ++cycle) out = output_of(svcguard_cycle);
    // The message shows the count before this restart and the file the count after it: here "1" is
    // printed and "2" stored. Only the last of the three cycles is kept in out.
    EXPECT_EQ(out, "Restart snmpd 1\nget_ps_snmpd ret -1\nget_ps_httpd ret 0\n");
    EXPECT_EQ(box.read("/var/log/snmpd_restart_cnt.log"), "2\n");
    EXPECT_EQ(count("run /mnt/bin/snmpd"), 2u);
}

TEST_F(Supervisor, WebServerAndCloudAgentRestarts) {
    // The cloud agent is probed only with both this and run_enable set; start() would normally
    // fill them in.
    app_program_exist = 1;
    phone_app.run_enable = 1;
    runner.listing = kHeader + kSnmpd;
    std::string out;
    for (int cycle = 0; cycle < 3; ++cycle) out = output_of(svcguard_cycle);
    EXPECT_EQ(out, "Restart httpd 0\r\nRestart appd 0\r\n");
    // Each program is restarted right after its own probe, before the next probe. Only the web
    // server's command ends in "&".
    const std::vector<std::string> third_cycle = {
        "sleep 6000000",       "read /bin/ps", "read /bin/ps", "run /mnt/bin/httpd_qn &",
        "read /bin/ps",        "run /mnt/bin/appd_qn",
    };
    EXPECT_EQ(std::vector<std::string>(events.end() - third_cycle.size(), events.end()), third_cycle);
    EXPECT_EQ(box.read("/var/log/httpd_restart_cnt.log"), "1\n");
    EXPECT_EQ(box.read("/var/log/appd_restart_cnt.log"), "1\n");
    EXPECT_FALSE(box.exists("/var/log/snmpd_restart_cnt.log"));
    // As readable as a file the C library creates.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat(box.path("/var/log/appd_restart_cnt.log").c_str(), &st), 0);
    // With a umask of 022, for example, the file must have mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    for (int cycle = 0; cycle < 3; ++cycle) out = output_of(svcguard_cycle);
    EXPECT_EQ(out, "Restart httpd 1\r\nRestart appd 1\r\n");
    EXPECT_EQ(box.read("/var/log/appd_restart_cnt.log"), "2\n");
}

TEST_F(Supervisor, CounterFileThatCannotBeOpenedKeepsTheCountInMemory) {
    box.mkdir("/var/log/httpd_restart_cnt.log");  // a folder where the file should be
    runner.listing = kHeader + kSnmpd;
    std::string out;
    for (int cycle = 0; cycle < 3; ++cycle) out = output_of(svcguard_cycle);
    EXPECT_EQ(out, "Restart httpd 0\r\nopen /var/log/httpd_restart_cnt.log\n");
    ::rmdir(box.path("/var/log/httpd_restart_cnt.log").c_str());
    for (int cycle = 0; cycle < 3; ++cycle) out = output_of(svcguard_cycle);
    // The first restart was counted although its file could not be opened, so this one prints 1
    // and stores 2. The file is written from the count in memory, not read back and increased.
    EXPECT_EQ(out, "Restart httpd 1\r\n");
    EXPECT_EQ(box.read("/var/log/httpd_restart_cnt.log"), "2\n");
}

// On a full file system the new count cannot be written: no empty file is left where there was
// none, an existing file keeps the old count, no temporary file stays behind, and the failure is
// reported as for a failed open.
TEST_F(Supervisor, CounterFileOnAFullFileSystemKeepsTheOldCount) {
    runner.listing = kHeader + kSnmpd;
    const std::string log = box.path("/var/log");
    auto three_cycles = [] {
        for (int cycle = 0; cycle < 3; ++cycle) svcguard_cycle();
    };
    auto outcome = full_fs::in_private_tmpfs(log, 64, box.path("/why"), [&] {
        // Output goes to the sandbox root, outside the small file system, so the messages can
        // still be written while that is full.
        if (!std::freopen(box.path("/out").c_str(), "w", stdout)) return 1;
        full_fs::fill(log);
        three_cycles();
        // Must be looked at before the second round, whose successful write creates the file.
        bool left_a_file = box.exists("/var/log/httpd_restart_cnt.log");
        ::unlink((log + "/filler").c_str());
        three_cycles();
        full_fs::fill(log);
        three_cycles();
        std::fflush(stdout);
        // What the test outside the namespace looks at.
        box.write("/left", box.read("/var/log/httpd_restart_cnt.log"));
        std::string names;
        if (DIR* d = ::opendir(log.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
            ::closedir(d);
        }
        box.write("/names", names);
        return left_a_file ? 2 : 0;
    });
    if (!outcome.made) GTEST_SKIP() << "no private tmpfs here (needs root): " << outcome.why_not;
    EXPECT_EQ(outcome.status, 0) << "2: the first, failed write left a file";
    EXPECT_EQ(box.read("/out"),
              "Restart httpd 0\r\nopen /var/log/httpd_restart_cnt.log\n"
              "Restart httpd 1\r\n"
              "Restart httpd 2\r\nopen /var/log/httpd_restart_cnt.log\n");
    // Of three restarts only the second could write, so the file holds 2 while the printed counts
    // run on.
    EXPECT_EQ(box.read("/left"), "2\n");
    std::string names = box.read("/names");
    // readdir returns entries in no fixed order, so both orders are accepted.
    EXPECT_TRUE(names == "filler httpd_restart_cnt.log " || names == "httpd_restart_cnt.log filler ")
        << names;
}

TEST_F(Supervisor, PhoneAppSetting) {
    // The first line that parses decides, so "x" is passed over but an earlier 0 wins over a later
    // 1. The number is cut to 8 bits before it is compared with 1: 257 and -255 both become 1,
    // while -1 becomes 255 and counts as off.
    const struct {
        std::string file;
        uint8_t run_enable;
    } cases[] = {
        {"run_enable=1\n", 1},
        {"run_enable=0\n", 0},
        {"run_enable=2\n", 0},
        {" run_enable=1\n", 0},
        {"run_enable= 1\n", 1},
        {"run_enable=1abc\n", 1},
        {"run_enable=+1\n", 1},
        {"run_enable=x\nrun_enable=1\n", 1},
        {"run_enable=0\nrun_enable=1\n", 0},
        {"run_enable=257\n", 1},
        {"run_enable=-255\n", 1},
        {"run_enable=-1\n", 0},
        {"# phone app\nname=x\nrun_enable=1", 1},
        {"RUN_ENABLE=1\n", 0},
        {"run_enable\n", 0},
        {"", 0},
        // A line longer than 127 characters comes in pieces, each taken as a line.
        {std::string(127, '#') + "run_enable=1\n", 1},
        {std::string(126, '#') + "run_enable=1\n", 0},
    };
    for (const auto& c : cases) {
        box.write("/mnt/apps/phoneapp.conf", c.file);
        // Starts from 1 so that an expected 0 proves the setting was really cleared, not just left
        // untouched.
        phone_app.run_enable = 1;
        EXPECT_EQ(output_of(qk_phone_app_init), "") << c.file;
        EXPECT_EQ(phone_app.run_enable, c.run_enable) << '"' << c.file << '"';
    }
}

TEST_F(Supervisor, SettingReaderKnowsOneKeyAndOneFile) {
    box.write("/mnt/apps/phoneapp.conf", "run_enable=1\n");
    uint8_t val = 7;
    // An unknown key is refused and the caller's value stays as it was.
    EXPECT_EQ(getconfig(68, &val), -1);
    EXPECT_EQ(val, 7);
    EXPECT_EQ(getconfig(69, &val), 0);
    EXPECT_EQ(val, 1);
    box.write("/mnt/apps/phoneapp.conf", "other=1\n");
    EXPECT_EQ(getconfig(69, &val), 0);
    EXPECT_EQ(val, 1);  // no line that parses: the field keeps its value

    ::unlink(box.path("/mnt/apps/phoneapp.conf").c_str());
    int result = 0;
    EXPECT_EQ(output_of([&] { result = getconfig(69, &val); }),
              "ERROR: failed to open file(/mnt/apps/phoneapp.conf).\n");
    EXPECT_EQ(result, -1);
    phone_app.run_enable = 1;
    output_of(qk_phone_app_init);
    EXPECT_EQ(phone_app.run_enable, 0);
}

TEST_F(Supervisor, SettingFileThatIsNotARegularFileReadsAsMissing) {
    for (const auto& strange : testing_support::kStrangeFiles) {
        testing_support::make_strange_file(box.path("/mnt/apps/phoneapp.conf"), strange.kind);
        const int result = testing_support::run_with_limit(
            [&] {
                // The outcome is judged inside the function, since only its return value comes
                // back through run_with_limit.
                phone_app.run_enable = 1;
                const std::string out = output_of(qk_phone_app_init);
                return out == "ERROR: failed to open file(/mnt/apps/phoneapp.conf).\n" &&
                               phone_app.run_enable == 0
                           ? 0
                           : 1;
            },
            std::chrono::seconds(5));
        EXPECT_EQ(result, 0) << strange.name << " (1: another outcome, -1: still reading after 5 s)";
        ::rmdir(box.path("/mnt/apps/phoneapp.conf").c_str());
    }
}

TEST_F(Supervisor, StartUpOrderAndTheFirstProbe) {
    box.write("/mnt/apps/phoneapp.conf", "run_enable=1\n");
    box.write("/mnt/bin/appd_qn", "agent");
    box.write("/mnt/bin/snmpd.crc", "2dfd2d88\n");
    box.write("/mnt/bin/snmpd", "123456789");
    EXPECT_EQ(output_of([&] { start({"-f"}); }), " check snmpd ok,state=1\nFound appd\n");
    EXPECT_EQ(g_detach_calls, 0);
    EXPECT_EQ(run_front, 1);
    EXPECT_EQ(phone_app.run_enable, 1);
    EXPECT_EQ(app_program_exist, 1);
    // The first probe comes 26 s after the setting was read.
    box.write("/mnt/apps/phoneapp.conf", "run_enable=0\n");
    // The file now says 0, yet the cloud agent is still probed (third read): the setting is read
    // at start-up only, not in each cycle.
    std::string out = output_of(svcguard_cycle);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 20000000", "sleep 6000000", "read /bin/ps",
                                                 "read /bin/ps", "read /bin/ps"}));
    EXPECT_EQ(out, "get_ps_snmpd ret 0\nget_ps_httpd ret 0\nget_ps_appd ret 0\n");
}

TEST_F(Supervisor, CommandLineDecidesDetachingAndTracing) {
    // Only a single argument that begins with "-f" keeps the program in the foreground; a second
    // argument, as in "-f x", makes it detach.
    const struct {
        std::vector<const char*> args;
        bool foreground;
    } cases[] = {
        {{"-f"}, true},  {{"-fx"}, true},       {{}, false},
        {{"-x"}, false}, {{"-f", "x"}, false},  {{"f"}, false},
    };
    for (const auto& c : cases) {
        run_front = 0;
        g_detach_calls = 0;
        g_detach_args = -1;
        std::string started = output_of([&] { start(c.args); });
        EXPECT_EQ(g_detach_calls, c.foreground ? 0 : 1) << c.args.size();
        if (!c.foreground) {
            EXPECT_EQ(g_detach_args, 0);
        }
        // The check ran first either way.
        EXPECT_EQ(started.rfind(" check snmpd ok,state=0\n", 0), 0u) << started;
        std::string cycle = output_of(svcguard_cycle);
        EXPECT_EQ(cycle, c.foreground ? "get_ps_snmpd ret 0\nget_ps_httpd ret 0\n" : "")
            << c.args.size();
    }
}

TEST_F(Supervisor, CloudAgentSupervisedOnlyWhenPresentAtStartAndEnabled) {
    const struct {
        bool program_at_start;
        const char* setting;
        bool supervised;
    } cases[] = {
        {true, "run_enable=1\n", true},
        {true, "run_enable=0\n", false},
        {false, "run_enable=1\n", false},
        {false, "run_enable=0\n", false},
    };
    for (const auto& c : cases) {
        ::unlink(box.path("/mnt/bin/appd_qn").c_str());
        if (c.program_at_start) box.write("/mnt/bin/appd_qn", "agent");
        box.write("/mnt/apps/phoneapp.conf", c.setting);
        app_program_exist = 0;
        output_of([&] { start({"-f"}); });
        // Created later, the program changes nothing.
        box.write("/mnt/bin/appd_qn", "agent");
        runner.listing = kHeader + kSnmpd + kHttpd;
        events.clear();
        std::string out;
        for (int cycle = 0; cycle < 4; ++cycle) out += output_of(svcguard_cycle);
        // Four cycles with three probes each make 12 reads, or 8 without the cloud agent. The
        // third cycle restarts it and the fourth is only its first new miss, so there is one
        // restart.
        EXPECT_EQ(count("read /bin/ps"), c.supervised ? 12u : 8u) << c.setting;
        EXPECT_EQ(count("run /mnt/bin/appd_qn"), c.supervised ? 1u : 0u) << c.setting;
        const std::string two = "get_ps_snmpd ret 0\nget_ps_httpd ret 0\n";
        const std::string three = two + "get_ps_appd ret -1\n";
        // The restart comes before the trace line of the probe that caused it.
        EXPECT_EQ(out, c.supervised
                           ? three + three + two + "Restart appd 0\r\nget_ps_appd ret -1\n" + three
                           : two + two + two + two)
            << c.setting;
    }
}

}  // namespace
